import { useLocation } from "react-router-dom";
import { App } from "../App";
import { useIdentity } from "../identity/identityContext";

// Stand-ins for views that land later; each names itself so the route table can be checked.

export function HomePage() {
  return (
    <div data-view="home">
      <App />
    </div>
  );
}

export function AgentsPage() {
  return (
    <main className="app" data-view="agents">
      <h1 className="app__title">Agents</h1>
    </main>
  );
}

// Where the identity service sends the user back after signing in outside the page.
export function OAuthCallbackPage() {
  const { search } = useLocation();
  const { CompleteSignInView } = useIdentity();
  return (
    <main className="app" data-view="oauth-callback" data-query={search}>
      <p>Completing sign-in…</p>
      <CompleteSignInView />
    </main>
  );
}
