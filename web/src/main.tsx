import "normalize.css";
import "@blueprintjs/core/lib/css/blueprint.css";
import "virtual:velor-fonts.css";
import "./styles/engine-compat.css";
import "./styles/main.css";
import "./styles/browser.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
