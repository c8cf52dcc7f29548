/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { singleInlineScript } from "./tooling/singleInlineScript.ts";

export default defineConfig({
  plugins: [react(), singleInlineScript()],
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
