import type { ReactNode } from "react";
import type { DownloaderController } from "../controller/controller";
import { errorMessage } from "../messages/messages";
import { ICON_VIEW_BOX, ICONS, type IconName } from "./icons";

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

export function Kicker({ icon, children }: { icon: IconName; children: ReactNode }) {
  return (
    <p className="panel-kicker">
      <Icon name={icon} className="icon-kicker" />
      {children}
    </p>
  );
}

export function SuccessIcon({ icon }: { icon: IconName }) {
  return (
    <div className="success-icon">
      <Icon name={icon} />
    </div>
  );
}

export function ErrorBanner({ code }: { code?: string }) {
  if (!code) return null;
  return (
    <div className="error-banner" role="alert">
      <Icon name="error" className="icon-alert" />
      <span>{errorMessage(code)}</span>
    </div>
  );
}

export function WarningBanner({ children }: { children: ReactNode }) {
  return (
    <div className="warning-banner">
      <Icon name="warning" className="icon-alert" />
      <span>{children}</span>
    </div>
  );
}

export function ReadyBar({ children }: { children: ReactNode }) {
  return (
    <div className="ready-bar">
      <span className="pulse-dot" />
      <span>{children}</span>
    </div>
  );
}

interface ButtonProps {
  kind: "primary" | "secondary";
  icon?: IconName;
  onClick: () => unknown;
  disabled?: boolean;
  describedBy?: string;
  children: ReactNode;
}

export function ActionButton({ kind, icon, onClick, disabled, describedBy, children }: ButtonProps) {
  return (
    <button
      type="button"
      className={kind === "primary" ? "primary-action" : "secondary-action"}
      onClick={() => {
        // Actions never fail towards their caller; the button does not wait.
        void onClick();
      }}
      disabled={disabled}
      aria-describedby={describedBy}
    >
      {icon ? <Icon name={icon} className="icon-btn" /> : null}
      <span>{children}</span>
    </button>
  );
}

/** Back to the saved installation's card, from a road the user does not want to take now. */
export function ReturnButton({ controller }: { controller: DownloaderController }) {
  return (
    <ActionButton kind="secondary" onClick={controller.returnToInstallation}>
      Volver a la instalación
    </ActionButton>
  );
}

export function Card({ kind, children }: { kind: "success" | "recovery"; children: ReactNode }) {
  return <article className={`activation-card ${kind}-card`}>{children}</article>;
}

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

export function StatusCard({ title, description }: { title: string; description?: string }) {
  return (
    <BusyFrame icon="sync" kicker="PROCESANDO" copyClass="status-copy">
      <h2>{title}</h2>
      <p>{description ?? ""}</p>
    </BusyFrame>
  );
}

export function LabelValue({ items, className }: { items: [string, string][]; className: string }) {
  return (
    <div className={className}>
      {items.map(([label, value]) => (
        <article key={label}>
          <span className="rights-label">{label}</span>
          <strong className="rights-value">{value}</strong>
        </article>
      ))}
    </div>
  );
}
