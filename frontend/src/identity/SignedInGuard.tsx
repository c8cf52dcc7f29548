import type { ReactNode } from "react";
import { useIdentity } from "./identityContext";
import "./identity.css";

/** Shows its children only to a signed-in user; otherwise the sign-in form or why it cannot be shown. */
export function SignedInGuard({ children }: { readonly children: ReactNode }) {
  const identity = useIdentity();
  switch (identity.status) {
    case "signed-in":
      return <>{children}</>;
    case "signed-out":
      return (
        <div className="identity-gate identity-gate--sign-in">
          <identity.SignInView />
        </div>
      );
    case "unreachable":
      return (
        <div className="identity-gate identity-gate--unreachable" role="alert">
          <h2>Cannot reach sign-in</h2>
          <p>Vonu could not contact the sign-in service. Check your internet connection and try again.</p>
          <button type="button" onClick={identity.retry}>
            Try again
          </button>
        </div>
      );
    case "loading":
      return (
        <div className="identity-gate identity-gate--loading" role="status">
          <p>Checking sign-in…</p>
        </div>
      );
  }
}
