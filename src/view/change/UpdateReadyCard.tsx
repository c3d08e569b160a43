import { formatCount } from "../../messages/format";
import { SYSTEM_NAME } from "../../platform";
import type { CardProps } from "../cardProps";
import { ActionButton } from "../parts/ActionButton";
import { Card } from "../parts/Card";
import { ErrorBanner } from "../parts/ErrorBanner";
import { Kicker } from "../parts/Kicker";
import { ReadyBar } from "../parts/ReadyBar";

export function UpdateReadyCard({ state, controller }: CardProps<"UPDATE_READY">) {
  return (
    <Card kind="success">
      <Kicker icon="task_alt">ACTUALIZACIÓN VERIFICADA</Kicker>
      <h2>Kestrune {state.update.version} está lista.</h2>
      <p>
        Se verificaron {formatCount(state.progress?.verifiedObjects ?? 0)} objetos. El siguiente paso aplica el cambio
        mediante un journal recuperable.
      </p>
      <ReadyBar>Si {SYSTEM_NAME} interrumpe la operación, el Downloader puede retomarla</ReadyBar>
      <ErrorBanner code={state.errorCode} />
      <ActionButton kind="primary" icon="install_desktop" onClick={controller.applyUpdate}>
        Aplicar actualización
      </ActionButton>
    </Card>
  );
}
