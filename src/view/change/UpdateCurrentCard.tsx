import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { Kicker } from "../parts/Kicker";
import { ReturnButton } from "../parts/ReturnButton";
import { SuccessIcon } from "../parts/SuccessIcon";

export function UpdateCurrentCard({ state, controller }: CardProps<"UPDATE_CURRENT">) {
  return (
    <Card kind="success">
      <SuccessIcon icon="check_circle" />
      <Kicker icon="verified">VERSIÓN ACTUAL</Kicker>
      <h2>Kestrune {state.version} está al día.</h2>
      <p>No hay archivos nuevos para descargar en este momento.</p>
      <ActionButton kind="primary" icon="refresh" onClick={controller.checkUpdate}>
        Volver a comprobar
      </ActionButton>
      <ReturnButton controller={controller} />
    </Card>
  );
}
