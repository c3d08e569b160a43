import type { IconName } from "./icons";
import { Icon } from "./parts/Icon";

/** One promise of the trust list beside the card: its number, icon, title and text. */
export function TrustItem({ number, icon, title, text }: { number: string; icon: IconName; title: string; text: string }) {
  return (
    <li>
      <div className="trust-head">
        <span className="trust-num">{number}</span>
        <span className="trust-icon">
          <Icon name={icon} />
        </span>
      </div>
      <div>
        <strong>{title}</strong>
        <small>{text}</small>
      </div>
    </li>
  );
}
