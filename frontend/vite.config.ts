/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { singleInlineScript } from "./tooling/singleInlineScript.ts";

const frontendDir = dirname(fileURLToPath(import.meta.url));

// The build-time settings the page reads, by their CMake names. CMake hands the configured values
// to `npm run build` as VITE_<name>; a build started by hand (or Vitest) falls back to the
// development defaults, read from the one file that defines them so they cannot drift apart.
export const pageSettingNames = [
  "VONU_PRODUCT_DOMAIN",
  "VONU_API_HOST",
  "VONU_CHAT_HOST",
  "VONU_IDENTITY_NAME",
  "VONU_IDENTITY_INSTANCE_HOST",
  "VONU_IDENTITY_TELEMETRY_HOST",
  "VONU_IDENTITY_PUBLISHABLE_KEY",
  "VONU_CRASH_DSN",
  "VONU_ANALYTICS_INGEST_HOST",
  "VONU_ANALYTICS_ASSET_HOST",
  "VONU_ANALYTICS_KEY",
] as const;

// Reads the `set(NAME "value" CACHE ...)` lines of the settings file; values never hold quotes.
export function cmakeSettingDefaults(text: string): Map<string, string> {
  const defaults = new Map<string, string>();
  for (const match of text.matchAll(/^\s*set\(\s*(VONU_[A-Z0-9_]+)\s+"([^"]*)"\s+CACHE\b/gm)) {
    defaults.set(match[1], match[2]);
  }
  return defaults;
}

export function pageSettingDefines(
  env: Record<string, string | undefined>,
  defaults: Map<string, string>,
): Record<string, string> {
  const defines: Record<string, string> = {};
  for (const name of pageSettingNames) {
    const value = env[`VITE_${name}`] ?? defaults.get(name);
    if (value === undefined) {
      throw new Error(
        `no value for the page setting ${name}: set VITE_${name} or define it in cmake/settings.cmake`,
      );
    }
    defines[`import.meta.env.VITE_${name}`] = JSON.stringify(value);
  }
  return defines;
}

const settingsDefaults = cmakeSettingDefaults(
  readFileSync(join(frontendDir, "..", "cmake", "settings.cmake"), "utf8"),
);

export default defineConfig({
  plugins: [react(), singleInlineScript()],
  define: pageSettingDefines(process.env, settingsDefaults),
  // The shell's development build loads the page from this address.
  server: {
    host: "localhost",
    port: 1420,
    strictPort: true,
  },
  clearScreen: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx}"],
  },
});
