import { createContext, useContext, useEffect, useMemo, useRef, type ReactNode } from "react";
import { useIdentity } from "../identity/identityContext";
import { createApiClient, type ApiClient } from "./api";

const ApiContext = createContext<ApiClient | null>(null);

export interface ApiProviderProps {
  readonly children: ReactNode;
  /** Origin of the service API; needed by the outermost provider only. */
  readonly baseUrl?: string;
  /** A ready client (tests, or a page that brings its own). */
  readonly client?: ApiClient;
}

/**
 * Holds the service client for the views below it. A provider nested in another reuses the outer
 * client, so pages can ask for one without creating a second.
 */
export function ApiProvider({ children, baseUrl, client }: ApiProviderProps) {
  const outer = useContext(ApiContext);
  // The client stays the same across sign-in changes (views keyed on it would refetch); it asks
  // for the current token on every request instead.
  const { getToken } = useIdentity();
  const latestGetToken = useRef(getToken);
  useEffect(() => {
    latestGetToken.current = getToken;
  }, [getToken]);
  const made = useMemo(() => {
    if (client !== undefined || outer !== null || baseUrl === undefined) {
      return null;
    }
    return createApiClient({ baseUrl, getToken: () => latestGetToken.current() });
  }, [client, outer, baseUrl]);
  const value = client ?? outer ?? made;
  if (value === null) {
    throw new Error("ApiProvider needs a baseUrl or a client when it is not inside another ApiProvider");
  }
  return <ApiContext.Provider value={value}>{children}</ApiContext.Provider>;
}

export function useApiClient(): ApiClient {
  const client = useContext(ApiContext);
  if (client === null) {
    throw new Error("useApiClient needs an ApiProvider above it");
  }
  return client;
}
