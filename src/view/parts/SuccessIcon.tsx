import type { IconName } from "../icons";
import { Icon } from "./Icon";

export function SuccessIcon({ icon }: { icon: IconName }) {
  return (
    <div className="success-icon">
      <Icon name={icon} />
    </div>
  );
}
