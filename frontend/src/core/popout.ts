import { invoke, isDesktopShell } from "./ipc";

/**
 * Opens the pop-out chat window for an agent, or hides it when it is already in front. Outside
 * the shell there is no such window and this does nothing. Rejects with the shell's error text
 * when the window cannot be created.
 */
export async function togglePopoutChat(agentId?: string): Promise<void> {
  if (!isDesktopShell()) {
    return;
  }
  await invoke("toggle_popout_chat", { agentId: agentId ?? null });
}
