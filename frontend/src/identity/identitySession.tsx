// The on-demand identity chunk: the identity service's web library, its React bindings and the
// bridge to the shell's session. Everything identity-specific that is heavy lives behind this file.
import { AuthenticateWithRedirectCallback, ClerkProvider, SignIn, useAuth, useClerk } from "@clerk/clerk-react";
import { Clerk } from "@clerk/clerk-js/dist/clerk.no-rhc.mjs";
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { isDesktopShell } from "../core";
import { IdentityContext, type Identity, type IdentityStatus } from "./identityContext";
import type { IdentitySessionProps } from "./IdentityProvider";
import { bridgeToShellSession, initializeShellSession } from "./shellSessionBridge";

// The library retries a silent service for a long time; past this the user is told and may retry.
const loadTimeoutMs = 20_000;

function SignInView() {
  return <SignIn routing="hash" />;
}

function CompleteSignInView() {
  return <AuthenticateWithRedirectCallback />;
}

/**
 * The provider loads the client itself. In the shell the client is bridged to the shell's session
 * first, and its first request waits until the shell's plugin is ready.
 */
function createClient(publishableKey: string, inShell: boolean): Clerk | null {
  try {
    const client = new Clerk(publishableKey);
    if (inShell) {
      bridgeToShellSession(client, initializeShellSession());
    }
    return client;
  } catch (error) {
    console.error("[identity] the sign-in client could not be created", error);
    return null;
  }
}

export function IdentitySession({ publishableKey, onRetry, children }: IdentitySessionProps) {
  const inShell = isDesktopShell();
  const client = useMemo(() => createClient(publishableKey, inShell), [publishableKey, inShell]);
  if (client === null) {
    const failed: Identity = {
      status: "unreachable",
      getToken: async () => null,
      retry: onRetry,
      SignInView,
      CompleteSignInView: () => null,
    };
    return <IdentityContext.Provider value={failed}>{children}</IdentityContext.Provider>;
  }
  return (
    <ClerkProvider Clerk={client} publishableKey={publishableKey} standardBrowser={!inShell}>
      <IdentityStatePublisher onRetry={onRetry}>{children}</IdentityStatePublisher>
    </ClerkProvider>
  );
}

interface StatusSource {
  readonly status?: string;
  on?(event: "status", listener: () => void): void;
  off?(event: "status", listener: () => void): void;
}

function IdentityStatePublisher({ onRetry, children }: { readonly onRetry: () => void; readonly children: ReactNode }) {
  const clerk = useClerk() as ReturnType<typeof useClerk> & StatusSource;
  const { isLoaded, isSignedIn, getToken } = useAuth();
  const [timedOut, setTimedOut] = useState(false);
  const [libraryStatus, setLibraryStatus] = useState(clerk.status);

  // The provider only hears status changes after its effects run; a load that fails before then
  // (an offline machine fails fast) would go unseen, so read the status again and follow it here.
  useEffect(() => {
    const update = () => setLibraryStatus(clerk.status);
    update();
    clerk.on?.("status", update);
    return () => clerk.off?.("status", update);
  }, [clerk]);

  useEffect(() => {
    if (isLoaded) {
      return;
    }
    const timer = setTimeout(() => setTimedOut(true), loadTimeoutMs);
    return () => clearTimeout(timer);
  }, [isLoaded]);

  let status: IdentityStatus;
  if (libraryStatus === "error" || clerk.status === "error" || (!isLoaded && timedOut)) {
    status = "unreachable";
  } else if (!isLoaded) {
    status = "loading";
  } else {
    status = isSignedIn ? "signed-in" : "signed-out";
  }

  const token = useCallback(async () => {
    try {
      return (await getToken()) ?? null;
    } catch (error) {
      console.error("[identity] no session token", error);
      return null;
    }
  }, [getToken]);

  const identity = useMemo<Identity>(
    () => ({ status, getToken: token, retry: onRetry, SignInView, CompleteSignInView }),
    [status, token, onRetry],
  );
  return <IdentityContext.Provider value={identity}>{children}</IdentityContext.Provider>;
}
