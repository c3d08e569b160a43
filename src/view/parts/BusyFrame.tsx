import type { ReactNode } from "react";
import type { IconName } from "../icons";
import { Icon } from "./Icon";

/** The frame of every busy card: the spinner with its centre icon, then a pulsing kicker and the copy. */
export function BusyFrame({
  variant,
  icon,
  kicker,
  copyClass,
  children,
}: {
  variant?: string;
  icon: IconName;
  kicker: string;
  copyClass: string;
  children: ReactNode;
}) {
  return (
    <article className={`activation-card status-card${variant ? ` ${variant}` : ""}`} role="status">
      <div className="loader-container">
        <span className="loader" aria-hidden="true" />
        <Icon name={icon} className="loader-center-icon" />
      </div>
      <div className={copyClass}>
        <p className="panel-kicker">
          <span className="pulse-dot" />
          {kicker}
        </p>
        {children}
      </div>
    </article>
  );
}
