import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AccessPage } from "./app/AccessPage";
import { AppRoot } from "./app/AppRoot";
import { hasAccess, onAccessLost } from "./lib/transport";
import "./styles/index.css";

const root = createRoot(document.getElementById("root")!);
const showAccessPage = () => root.render(<AccessPage />);

void hasAccess().then((access) => {
  if (!access) return showAccessPage();
  onAccessLost(showAccessPage);
  root.render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
});
