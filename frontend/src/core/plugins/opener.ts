// Page side of the shell's "opener" plugin, loaded on demand.
import { invoke } from "../ipc";

/**
 * Opens a URL with the system's default handler, or with the named application. The shell checks
 * the URL against its opener scope first and rejects with its own text when it is not allowed.
 */
export async function openUrl(url: string | URL, openWith?: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url: String(url), with: openWith ?? null });
}

/** Shows a file or folder selected in the system's file manager. */
export async function revealItemInDir(path: string): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { path });
}
