import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/fonts.css";
import "./styles/main.css";
import "./styles/tokens.css";
import "./styles/widths.css";
import "./styles/app.css";
import { AppLangProvider } from "./lib/lang";
import { App } from "./frame/App";
import { ErrorBoundary, NotFound } from "./frame/ErrorPages";

// The dashboard has one route; any other path shows the not-found page.
const known = ["/", "/index.html"].includes(window.location.pathname);
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary global>
        <AppLangProvider>{known ? <App /> : <NotFound />}</AppLangProvider>
      </ErrorBoundary>
    </StrictMode>,
  );
}
