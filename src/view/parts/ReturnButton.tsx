import type { DownloaderController } from "../../controller/controller";
import { ActionButton } from "./ActionButton";

/** Back to the saved installation's card, from a road the user does not want to take now. */
export function ReturnButton({ controller }: { controller: DownloaderController }) {
  return (
    <ActionButton kind="secondary" onClick={controller.returnToInstallation}>
      Volver a la instalación
    </ActionButton>
  );
}
