import { useEffect } from "react";
import { BrowserRouter, useNavigate } from "react-router-dom";
import { IdentityProvider } from "../identity/IdentityProvider";
import { ApiProvider } from "./ApiProvider";
import { CrashBoundary } from "./CrashBoundary";
import type { NavigateHolder } from "./navigation";
import { AppRoutes } from "./routes";

function RouterNavigateLink({ holder }: { readonly holder: NavigateHolder }) {
  const navigate = useNavigate();
  useEffect(() => holder.attach((to) => void navigate(to)), [holder, navigate]);
  return null;
}

export interface RootProps {
  readonly navigateHolder: NavigateHolder;
  readonly identityPublishableKey: string;
  readonly apiBaseUrl: string;
}

export function Root({ navigateHolder, identityPublishableKey, apiBaseUrl }: RootProps) {
  return (
    <CrashBoundary>
      <IdentityProvider publishableKey={identityPublishableKey}>
        <BrowserRouter>
          <RouterNavigateLink holder={navigateHolder} />
          <ApiProvider baseUrl={apiBaseUrl}>
            <AppRoutes />
          </ApiProvider>
        </BrowserRouter>
      </IdentityProvider>
    </CrashBoundary>
  );
}
