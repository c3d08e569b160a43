import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { Kicker } from "../parts/Kicker";

export function UpdateRecoveryCard({ state, controller }: CardProps<"UPDATE_RECOVERY">) {
  return (
    <Card kind="recovery">
      <Kicker icon="healing">RECUPERACIÓN SEGURA</Kicker>
      <h2>El contenido local cambió, pero falta cerrar la operación.</h2>
      <p>
        Tus archivos están protegidos por el journal local. Podés reintentar la aplicación sin volver a descargar, o
        restaurar la versión anterior mientras el servidor lo permita.
      </p>
      <ErrorBanner code={state.errorCode} />
      <div className="action-stack">
        <ActionButton kind="primary" icon="refresh" onClick={controller.applyUpdate}>
          Reintentar sin descargar
        </ActionButton>
        <ActionButton kind="secondary" icon="history" onClick={controller.rollbackUpdate}>
          Restaurar versión anterior
        </ActionButton>
      </div>
    </Card>
  );
}
