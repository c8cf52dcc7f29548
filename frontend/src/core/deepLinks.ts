// Links of the app's own scheme ("vonu://...") that the shell hands to every open page: from the
// system when a link is opened, or from a second start of the program.
import { invoke, isDesktopShell, listen, type UnlistenFn } from "./ipc";
import { resolveOAuthCallback } from "./oauthFlows";

/** Moves the page to an in-app path (with its query), as the router's navigate does. */
export type Navigate = (to: string) => void;

export type DeepLinkListener = (url: URL) => void;

const deepLinkListeners = new Set<DeepLinkListener>();

/** Adds a listener that sees every valid link before it is routed; returns its remover. */
export function onDeepLink(listener: DeepLinkListener): () => void {
  deepLinkListeners.add(listener);
  return () => {
    deepLinkListeners.delete(listener);
  };
}

// Without a router (before initDeepLinks) a link still reaches its page, with a full load.
let currentNavigate: Navigate = (to) => window.location.assign(to);

let active: Promise<void> | null = null;

/**
 * Routes every "deep-link" event of the shell through `navigate`. Runs once per page, only inside
 * the shell; a failure to listen is logged, not thrown. A later call only replaces `navigate`.
 */
export function initDeepLinks(navigate: Navigate): Promise<void> {
  currentNavigate = navigate;
  if (!isDesktopShell()) {
    return Promise.resolve();
  }
  active ??= install();
  return active;
}

async function install(): Promise<void> {
  let unlisten: UnlistenFn;
  try {
    unlisten = await listen<unknown>("deep-link", (message) => {
      void handleDeepLink(typeof message.payload === "string" ? message.payload : String(message.payload));
    });
  } catch (error) {
    console.error("[deep-link] failed to initialise", error);
    active = null;
    return;
  }
  const teardown = () => {
    window.removeEventListener("pagehide", teardown);
    window.removeEventListener("unload", teardown);
    active = null;
    void unlisten().catch(() => {});
  };
  window.addEventListener("pagehide", teardown);
  window.addEventListener("unload", teardown);
}

/** Takes one link as text: parses it, tells the deep-link listeners, then routes it. */
export async function handleDeepLink(text: string, navigate: Navigate = currentNavigate): Promise<void> {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    console.error("[deep-link] invalid URL", text);
    return;
  }
  for (const listener of Array.from(deepLinkListeners)) {
    try {
      listener(url);
    } catch (error) {
      console.error("[deep-link] listener error", error);
    }
  }
  await routeDeepLink(url, navigate);
}

function sessionQuery(url: URL): string {
  const sessionId = url.searchParams.get("sessionId");
  return sessionId === null ? "" : `?sessionId=${encodeURIComponent(sessionId)}`;
}

async function showOwnWindow(): Promise<void> {
  if (!isDesktopShell()) {
    return;
  }
  // The window commands act on the calling page's own window when no label is given.
  await invoke("plugin:window|show").catch(() => {});
  await invoke("plugin:window|set_focus").catch(() => {});
}

/** Brings this page's window forward and moves the page to where a "vonu:" link points. */
export async function routeDeepLink(url: URL, navigate: Navigate = currentNavigate): Promise<void> {
  if (url.protocol !== "vonu:") {
    return;
  }
  await showOwnWindow();

  const host = url.host;
  const segment = url.pathname.split("/")[1] ?? "";
  if (host === "agent" && segment !== "") {
    navigate(`/agent/${segment}/chat${sessionQuery(url)}`);
  } else if (host === "chat" && segment !== "") {
    navigate(`/chat/${segment}${sessionQuery(url)}`);
  } else if (host === "connect" && segment === "callback") {
    if (!resolveOAuthCallback(url.searchParams)) {
      console.warn("[deep-link] connect callback dropped \u2014 nonce did not match an in-flight flow");
    }
  } else if (host === "auth" && segment === "callback") {
    navigate(`/oauth-callback${url.search}`);
  } else {
    console.warn("[deep-link] unhandled URL", `//${host}${url.pathname}`);
  }
}
