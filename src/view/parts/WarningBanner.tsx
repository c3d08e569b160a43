import type { ReactNode } from "react";
import { Icon } from "./Icon";

export function WarningBanner({ children }: { children: ReactNode }) {
  return (
    <div className="warning-banner">
      <Icon name="warning" className="icon-alert" />
      <span>{children}</span>
    </div>
  );
}
