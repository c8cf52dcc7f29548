import { useParams } from "react-router-dom";
import { togglePopoutChat } from "../core";

/** An agent's own page; for now just the way to its pop-out chat. */
export function AgentPage() {
  const { id = "" } = useParams();
  return (
    <main className="app" data-view="agent" data-agent-id={id}>
      <button type="button" onClick={() => void togglePopoutChat(id)}>
        Pop out chat
      </button>
    </main>
  );
}
