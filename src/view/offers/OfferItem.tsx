import type { EditionUpgradeOffer } from "../../bridge/types";
import { formatMoney } from "../../messages/format";
import { ActionButton } from "../parts/ActionButton";

/** One edition on offer: its name, its price and the button that opens its checkout. */
export function OfferItem({
  offer,
  opening,
  onOpen,
}: {
  offer: EditionUpgradeOffer;
  opening: boolean;
  onOpen: (offerId: string) => unknown;
}) {
  return (
    <div className="upgrade-offer">
      <div className="upgrade-offer-name">
        <span className="upgrade-offer-caption">EDICIÓN DISPONIBLE</span>
        <strong>{offer.targetEditionName}</strong>
      </div>
      <span className="upgrade-offer-price">{formatMoney(offer.amountMinor, offer.currencyCode)}</span>
      <ActionButton kind="primary" icon="shopping_cart" disabled={opening} onClick={() => onOpen(offer.offerId)}>
        {opening ? "Abriendo…" : "Mejorar edición"}
      </ActionButton>
    </div>
  );
}
