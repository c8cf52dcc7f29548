// Connection flows (linking a third-party account) that the page has sent to the system browser
// and waits to hear back from. The provider's redirect comes back as a "vonu://connect/callback"
// deep link carrying the nonce the page made for the flow; only a link with the nonce of a flow
// in flight is taken, and each flow is settled once.

interface PendingFlow {
  resolve(params: URLSearchParams): void;
  reject(reason: unknown): void;
}

const pending = new Map<string, PendingFlow>();

/**
 * Registers a flow under its nonce (a fresh random value per flow) and resolves with the
 * callback's query parameters when the matching link arrives.
 */
export function registerOAuthFlow(nonce: string): Promise<URLSearchParams> {
  if (nonce === "") {
    return Promise.reject(new Error("an OAuth flow needs a non-empty nonce"));
  }
  if (pending.has(nonce)) {
    return Promise.reject(new Error("an OAuth flow with this nonce is already in flight"));
  }
  return new Promise<URLSearchParams>((resolve, reject) => {
    pending.set(nonce, { resolve, reject });
  });
}

/** Gives up on a flow (the user closed the dialog, a timeout); its promise rejects with `reason`. */
export function cancelOAuthFlow(
  nonce: string,
  reason: unknown = new Error("the OAuth flow was cancelled"),
): boolean {
  const flow = pending.get(nonce);
  if (flow === undefined) {
    return false;
  }
  pending.delete(nonce);
  flow.reject(reason);
  return true;
}

/**
 * Settles the flow whose nonce the callback's parameters carry. Returns false, and changes
 * nothing, when no flow in flight has that nonce.
 */
export function resolveOAuthCallback(params: URLSearchParams): boolean {
  const nonce = params.get("nonce");
  if (nonce === null) {
    return false;
  }
  const flow = pending.get(nonce);
  if (flow === undefined) {
    return false;
  }
  pending.delete(nonce);
  flow.resolve(params);
  return true;
}
