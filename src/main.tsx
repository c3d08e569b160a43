import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";

function Shell() {
  return <main className="app-shell">Kestrune Downloader</main>;
}

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <Shell />
    </StrictMode>,
  );
}
