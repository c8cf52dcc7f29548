import { useEffect, useState } from "react";
import { useNavigate, useParams } from "react-router-dom";
import type { Agent } from "../app/api";
import { useApiClient } from "../app/ApiProvider";
import { AgentChatView } from "./AgentChatView";
import "./chat.css";

/** The chat with one agent filling its own window, opened from the agent page or the hot key. */
export function PopoutChatPage() {
  const { agentId } = useParams();
  const navigate = useNavigate();
  const api = useApiClient();
  const [agent, setAgent] = useState<Agent | null>(null);

  useEffect(() => {
    if (!agentId) {
      void navigate("/agents");
      return;
    }
    let current = true;
    setAgent(null);
    void api.getAgent(agentId).then((result) => {
      if (current && result.ok) {
        setAgent(result.data);
      }
    });
    return () => {
      current = false;
    };
  }, [agentId, api, navigate]);

  if (!agentId) {
    return null;
  }
  return (
    <div className="popout-chat">
      <header className="popout-chat__title-bar">
        <h1 className="popout-chat__title" data-testid="popout-chat-title">
          {agent?.name ?? "Chat"}
        </h1>
      </header>
      <AgentChatView agentId={agentId} agent={agent} agentName={agent?.name ?? "Agent"} />
    </div>
  );
}
