import type { ReactNode } from "react";
import { errorMessage } from "../messages/messages";

/** An icon of the icon font, by ligature name. Decorative icons are hidden from assistive technology. */
export function Icon({ name, className, hidden }: { name: string; className?: string; hidden?: boolean }) {
  return (
    <span className={`material-symbols-outlined${className ? ` ${className}` : ""}`} aria-hidden={hidden ? "true" : undefined}>
      {name}
    </span>
  );
}

export function Kicker({ icon, children }: { icon: string; children: ReactNode }) {
  return (
    <p className="panel-kicker">
      <Icon name={icon} className="icon-kicker" />
      {children}
    </p>
  );
}

export function SuccessIcon({ icon }: { icon: string }) {
  return (
    <div className="success-icon">
      <Icon name={icon} hidden />
    </div>
  );
}

export function ErrorBanner({ code }: { code?: string }) {
  if (!code) return null;
  return (
    <div className="error-banner" role="alert">
      <Icon name="error" className="icon-alert" hidden />
      <span>{errorMessage(code)}</span>
    </div>
  );
}

export function WarningBanner({ children }: { children: ReactNode }) {
  return (
    <div className="warning-banner">
      <Icon name="warning" className="icon-alert" hidden />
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
  icon?: string;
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
  icon: string;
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
