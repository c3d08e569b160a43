import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBridge } from "./bridge/bridge";
import { DownloaderController } from "./controller/controller";
import { webkitHost } from "./host/transport";
import { DownloaderApp } from "./view/App";
import "./styles.css";

const bridge = createBridge({
  invoke: webkitHost.invoke,
  listenEvent: webkitHost.listen,
  openFolderDialog: webkitHost.openFolderDialog,
});
const controller = new DownloaderController(bridge);

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <DownloaderApp controller={controller} />
    </StrictMode>,
  );
}
