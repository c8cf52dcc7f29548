// Inside the desktop shell the page has no cookies that the identity service could use (the page
// lives on the shell's own scheme), so the service's client token travels in the Authorization
// header instead, and the shell keeps it between runs. This wires an identity client to the
// shell's "clerk" plugin for that.
import { invoke } from "../core";

/** The request hooks of the identity library's client that the bridge needs. */
export interface BridgeableClient {
  __unstable__onBeforeRequest(callback: (request: BridgeRequest) => unknown): void;
  __unstable__onAfterResponse(callback: (request: BridgeRequest, response?: Response) => unknown): void;
}

export interface BridgeRequest {
  url?: URL;
  headers?: HeadersInit;
  credentials?: RequestCredentials;
}

/**
 * Asks the shell's plugin to get its session ready. A failure is logged and the page carries on:
 * the user then signs in again instead of finding the page stuck.
 */
export async function initializeShellSession(): Promise<void> {
  try {
    await invoke("plugin:clerk|initialize");
  } catch (error) {
    console.error("[identity] the shell's session could not be initialised", error);
  }
}

async function storedAuthorization(): Promise<string | null> {
  try {
    const header = await invoke<unknown>("plugin:clerk|get_client_authorization_header");
    return typeof header === "string" && header.length > 0 ? header : null;
  } catch (error) {
    console.error("[identity] the shell's session could not be read", error);
    return null;
  }
}

async function storeAuthorization(header: string): Promise<void> {
  try {
    await invoke("plugin:clerk|set_client_authorization_header", { header });
  } catch (error) {
    console.error("[identity] the shell's session could not be saved", error);
  }
}

/** `ready` is the shell's initialisation; no request leaves before it has settled. */
export function bridgeToShellSession(client: BridgeableClient, ready: Promise<void>): void {
  client.__unstable__onBeforeRequest(async (request) => {
    await ready;
    request.credentials = "omit";
    request.url?.searchParams.set("_is_native", "1");
    const headers = new Headers(request.headers);
    const authorization = await storedAuthorization();
    if (authorization !== null) {
      headers.set("Authorization", authorization);
    }
    request.headers = headers;
  });
  client.__unstable__onAfterResponse(async (_request, response) => {
    const authorization = response?.headers.get("Authorization");
    if (authorization) {
      await storeAuthorization(authorization);
    }
  });
}
