import { useCallback, useEffect, useMemo, useState, type ComponentType, type ReactNode } from "react";
import { IdentityContext, loadingIdentity, unreachableIdentity, type Identity } from "./identityContext";

export interface IdentitySessionProps {
  readonly publishableKey: string;
  /** Asks the provider to tear the session down and start a new one. */
  readonly onRetry: () => void;
  readonly children: ReactNode;
}

/** What the on-demand identity chunk hands back. */
export interface IdentityModule {
  readonly IdentitySession: ComponentType<IdentitySessionProps>;
}

// The identity library is large; it stays out of the entry bundle and arrives as its own chunk.
export const loadIdentityModule = (): Promise<IdentityModule> => import("./identitySession");

type LoadState =
  | { readonly phase: "loading" }
  | { readonly phase: "failed" }
  | { readonly phase: "ready"; readonly module: IdentityModule };

export interface IdentityProviderProps {
  readonly publishableKey: string;
  readonly children: ReactNode;
  /** Replaced in tests; the default loads the identity chunk. */
  readonly load?: () => Promise<IdentityModule>;
}

/**
 * Gives the page its signed-in state. The children are rendered in every phase, so pages that do
 * not need a user work even when the identity service cannot be reached; the signed-in guard reads
 * the state and shows what fits.
 */
export function IdentityProvider({ publishableKey, children, load = loadIdentityModule }: IdentityProviderProps) {
  const [state, setState] = useState<LoadState>({ phase: "loading" });
  // Bumped by retry; each value is one attempt at loading the chunk and starting a session.
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let current = true;
    setState({ phase: "loading" });
    load().then(
      (module) => {
        if (current) {
          setState({ phase: "ready", module });
        }
      },
      (error: unknown) => {
        console.error("[identity] the sign-in library could not be loaded", error);
        if (current) {
          setState({ phase: "failed" });
        }
      },
    );
    return () => {
      current = false;
    };
  }, [load, attempt]);

  const retry = useCallback(() => {
    // Leave "ready" in the same render that bumps the attempt: the old session must unmount before
    // a new one mounts, or the library would hand the new one its failed instance.
    setState({ phase: "loading" });
    setAttempt((value) => value + 1);
  }, []);
  const fallback = useMemo<Identity>(
    () => ({ ...(state.phase === "failed" ? unreachableIdentity : loadingIdentity), retry }),
    [state.phase, retry],
  );

  if (state.phase !== "ready") {
    return <IdentityContext.Provider value={fallback}>{children}</IdentityContext.Provider>;
  }
  const { IdentitySession } = state.module;
  return (
    <IdentitySession key={attempt} publishableKey={publishableKey} onRetry={retry}>
      {children}
    </IdentitySession>
  );
}
