import type { ReactNode } from "react";
import type { IconName } from "../icons";
import { Icon } from "./Icon";

export function Kicker({ icon, children }: { icon: IconName; children: ReactNode }) {
  return (
    <p className="panel-kicker">
      <Icon name={icon} className="icon-kicker" />
      {children}
    </p>
  );
}
