// Page side of the shell's "os" plugin, loaded on demand. Each value is asked from the shell.
import { invoke } from "../ipc";

/** E.g. "linux", "macos", "windows". */
export function platform(): Promise<string> {
  return invoke<string>("plugin:os|platform");
}

export function version(): Promise<string> {
  return invoke<string>("plugin:os|version");
}

/** E.g. "x86_64", "aarch64". */
export function arch(): Promise<string> {
  return invoke<string>("plugin:os|arch");
}

/** "unix" or "windows". */
export function family(): Promise<string> {
  return invoke<string>("plugin:os|family");
}

/** The user's locale as a BCP 47 tag, or null when the system names none. */
export function locale(): Promise<string | null> {
  return invoke<string | null>("plugin:os|locale");
}

/** E.g. "linux", "macos", "windows". */
export function osType(): Promise<string> {
  return invoke<string>("plugin:os|os_type");
}

/** The file-name extension of programs without the dot ("" where there is none). */
export function exeExtension(): Promise<string> {
  return invoke<string>("plugin:os|exe_extension");
}
