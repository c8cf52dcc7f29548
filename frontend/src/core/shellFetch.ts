// Inside the shell, requests to the product's own services and to the identity service go through
// the shell's HTTP client instead of the web view's: the page's origin is the shell's own scheme,
// which those services do not accept as a browser origin, and the shell holds the URL scopes that
// say which hosts the page may reach this way. Everything else stays with the web view.
import { isDesktopShell } from "./ipc";
import { loadHttp } from "./plugins";
import { settings, type BuildSettings } from "./settings";

type RoutingSettings = Pick<BuildSettings, "productDomain" | "identityName" | "identityTelemetryHost">;

/** The URL text of a fetch input: the string itself, a URL's href or a request's url. */
export function requestUrlText(input: RequestInfo | URL): string {
  if (typeof input === "string") {
    return input;
  }
  if (input instanceof URL) {
    return input.href;
  }
  return input.url;
}

/**
 * Whether a request goes through the shell. The test is on the whole URL text, not its host: the
 * shell's scopes decide again, on the parsed URL, before anything is sent.
 */
export function routesThroughShell(urlText: string, routing: RoutingSettings = settings): boolean {
  return (
    urlText.includes(`.${routing.productDomain}`) ||
    urlText.includes(`.${routing.identityName}.`) ||
    urlText.includes(routing.identityTelemetryHost)
  );
}

/** A fetch function that routes each request to the shell or to `webFetch`. */
export function createShellFetch(webFetch: typeof fetch, routing: RoutingSettings = settings): typeof fetch {
  return async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = requestUrlText(input);
    if (!routesThroughShell(url, routing)) {
      return webFetch(input, init);
    }
    try {
      const http = await loadHttp();
      return await http.fetch(input, init);
    } catch (error) {
      console.error("[http] request through the shell failed", url, error);
      throw error;
    }
  };
}

let installed = false;

/** Replaces the page's global fetch with the router; only inside the shell, and only once. */
export function installShellFetch(): void {
  if (installed || !isDesktopShell()) {
    return;
  }
  installed = true;
  window.fetch = createShellFetch(window.fetch.bind(window));
}
