import { ICON_VIEW_BOX, ICONS, type IconName } from "../icons";

/**
 * One icon glyph, drawn from the page's own outlines at the current font size
 * and in the current colour. Every icon is decoration beside a text that
 * says the same, so all of them are hidden from assistive technology.
 */
export function Icon({ name, className }: { name: IconName; className?: string }) {
  return (
    <span className={`material-symbols-outlined${className ? ` ${className}` : ""}`} aria-hidden="true">
      <svg viewBox={ICON_VIEW_BOX} width="1em" height="1em" fill="currentColor" focusable="false">
        <path d={ICONS[name]} />
      </svg>
    </span>
  );
}
