import type { ReactNode } from "react";

export function ReadyBar({ children }: { children: ReactNode }) {
  return (
    <div className="ready-bar">
      <span className="pulse-dot" />
      <span>{children}</span>
    </div>
  );
}
