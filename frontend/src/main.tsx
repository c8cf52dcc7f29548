import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { apiBaseUrl } from "./app/api";
import { createNavigateHolder } from "./app/navigation";
import { Root } from "./app/Root";
import { initDeepLinks, initNativeEvents, installShellFetch, isDesktopShell, settings } from "./core";
import "./styles.css";

// Before anything can fetch: requests to the service and the identity service go through the shell.
if (isDesktopShell()) {
  installShellFetch();
}

// Links may arrive before the router exists; the holder keeps them until it does.
const navigateHolder = createNavigateHolder();
void initDeepLinks(navigateHolder.navigate);
initNativeEvents().catch((error: unknown) => console.error("[native] failed to initialise", error));

const container = document.getElementById("root");
if (container === null) {
  throw new Error("the page has no #root element");
}

createRoot(container).render(
  <StrictMode>
    <Root
      navigateHolder={navigateHolder}
      identityPublishableKey={settings.identityPublishableKey}
      apiBaseUrl={apiBaseUrl(settings.apiHost)}
    />
  </StrictMode>,
);
