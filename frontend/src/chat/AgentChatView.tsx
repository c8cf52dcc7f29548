import { useEffect, useState } from "react";
import type { Agent } from "../app/api";
import { subscribeNativeEvents } from "../core";

export interface AgentChatViewProps {
  readonly agentId: string;
  /** The loaded record, or null while it loads or when it could not be loaded. */
  readonly agent: Agent | null;
  readonly agentName: string;
}

/** The conversation with one agent. */
export function AgentChatView({ agentId, agentName }: AgentChatViewProps) {
  // The conversation pauses its live updates while the window is in the background.
  const [windowFocused, setWindowFocused] = useState(true);
  useEffect(
    () =>
      subscribeNativeEvents((event) => {
        if (event.type === "window-focus") {
          setWindowFocused(true);
        } else if (event.type === "window-blur") {
          setWindowFocused(false);
        }
      }),
    [],
  );

  return (
    <section className="agent-chat" data-agent-id={agentId} data-window-focused={windowFocused}>
      <header className="agent-chat__header">
        <h2 className="agent-chat__name" data-testid="agent-chat-name">
          {agentName}
        </h2>
      </header>
      <div className="agent-chat__messages" />
    </section>
  );
}
