import { Navigate, Route, Routes, useLocation, useParams } from "react-router-dom";
import { AgentPage } from "../agents/AgentPage";
import { PopoutChatPage } from "../chat/PopoutChatPage";
import { SignedInGuard } from "../identity/SignedInGuard";
import { ApiProvider } from "./ApiProvider";
import { AgentsPage, HomePage, OAuthCallbackPage } from "./placeholders";

// Deep links name an agent's chat as "/agent/<id>/chat"; the chat lives on the agent's page.
function AgentChatRedirect() {
  const { id = "" } = useParams();
  const { search } = useLocation();
  return <Navigate to={`/agents/${encodeURIComponent(id)}${search}`} replace />;
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<HomePage />} />
      <Route path="/agents" element={<AgentsPage />} />
      <Route path="/agents/:id" element={<AgentPage />} />
      <Route path="/agent/:id/chat" element={<AgentChatRedirect />} />
      <Route
        path="/chat/:agentId"
        element={
          <SignedInGuard>
            <ApiProvider>
              <PopoutChatPage />
            </ApiProvider>
          </SignedInGuard>
        }
      />
      <Route path="/oauth-callback" element={<OAuthCallbackPage />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
