import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { ReadyBar } from "../parts/ReadyBar";
import { SuccessIcon } from "../parts/SuccessIcon";

export function AuthenticatedCard({ state, controller }: CardProps<"AUTHENTICATED">) {
  return (
    <Card kind="success">
      <SuccessIcon icon="verified" />
      <ErrorBanner code={state.errorCode} />
      <ReadyBar>Motor de descarga segura de alta velocidad disponible</ReadyBar>
      <ActionButton kind="primary" icon="cloud_download" onClick={controller.resolveDownload}>
        Preparar descarga
      </ActionButton>
    </Card>
  );
}
