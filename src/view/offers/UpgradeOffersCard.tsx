import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { Kicker } from "../parts/Kicker";
import { ReadyBar } from "../parts/ReadyBar";
import { ReturnButton } from "../parts/ReturnButton";
import { OfferItem } from "./OfferItem";

export function UpgradeOffersCard({ state, controller }: CardProps<"UPGRADE_OFFERS" | "UPGRADE_OPENING">) {
  const opening = state.phase === "UPGRADE_OPENING";
  const hasOffers = state.offers.length > 0;
  const checkoutOpened = state.phase === "UPGRADE_OFFERS" && state.checkoutOpened === true;
  const errorCode = state.phase === "UPGRADE_OFFERS" ? state.errorCode : undefined;
  return (
    <Card kind="success">
      <Kicker icon="workspace_premium">MEJORAS DE EDICIÓN</Kicker>
      <h2>{hasOffers ? "Elegí cómo ampliar Kestrune." : "No hay mejoras disponibles."}</h2>
      <p>
        {hasOffers
          ? "El pago se completa en el navegador oficial."
          : "Tu edición ya está al máximo disponible para este mercado o todavía no hay una oferta publicada."}
      </p>
      {checkoutOpened ? (
        <>
          <ReadyBar>Checkout abierto en tu navegador</ReadyBar>
          <ActionButton kind="primary" icon="refresh" onClick={controller.refreshUpgrade}>
            Ya pagué, verificar una vez
          </ActionButton>
        </>
      ) : null}
      <ErrorBanner code={errorCode} />
      {hasOffers ? (
        <div className="upgrade-list">
          {state.offers.map((offer) => (
            <OfferItem key={offer.offerId} offer={offer} opening={opening} onOpen={controller.openUpgradeCheckout} />
          ))}
        </div>
      ) : null}
      <ReturnButton controller={controller} />
    </Card>
  );
}
