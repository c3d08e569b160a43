import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { Kicker } from "../parts/Kicker";
import { ReturnButton } from "../parts/ReturnButton";

export function PaymentPendingCard({ state, controller }: CardProps<"UPGRADE_PAYMENT_PENDING">) {
  return (
    <Card kind="success">
      <Kicker icon="schedule">PAGO EN CONFIRMACIÓN</Kicker>
      <h2>Todavía estamos esperando al proveedor.</h2>
      <p>
        No se concedió acceso anticipado. Esperá unos segundos y verificá manualmente; cada pulsación realiza una sola
        consulta.
      </p>
      <ErrorBanner code={state.errorCode} />
      <div className="action-row">
        <ActionButton kind="primary" icon="refresh" onClick={controller.refreshUpgrade}>
          Verificar nuevamente
        </ActionButton>
        <ReturnButton controller={controller} />
      </div>
    </Card>
  );
}
