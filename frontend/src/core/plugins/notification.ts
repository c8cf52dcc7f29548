// Page side of the shell's "notification" plugin (desktop notifications), loaded on demand.
import { invoke } from "../ipc";

export type NotificationPermission = "granted" | "denied" | "default";

export interface NotificationOptions {
  title: string;
  body?: string;
  /** An icon name of the desktop's theme, or a file path. */
  icon?: string;
}

export function isPermissionGranted(): Promise<boolean> {
  return invoke<boolean>("plugin:notification|is_permission_granted");
}

export function requestPermission(): Promise<NotificationPermission> {
  return invoke<NotificationPermission>("plugin:notification|request_permission");
}

/** Shows a notification; a bare string is its title. */
export async function sendNotification(options: string | NotificationOptions): Promise<void> {
  const notification = typeof options === "string" ? { title: options } : options;
  await invoke("plugin:notification|notify", { options: notification });
}
