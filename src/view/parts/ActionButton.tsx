import type { ReactNode } from "react";
import type { IconName } from "../icons";
import { Icon } from "./Icon";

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
