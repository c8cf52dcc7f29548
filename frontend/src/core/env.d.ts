/// <reference types="vite/client" />

// Filled in at build time by vite.config.ts (from CMake, or the development defaults).
interface ImportMetaEnv {
  readonly VITE_VONU_PRODUCT_DOMAIN: string;
  readonly VITE_VONU_API_HOST: string;
  readonly VITE_VONU_CHAT_HOST: string;
  readonly VITE_VONU_IDENTITY_NAME: string;
  readonly VITE_VONU_IDENTITY_INSTANCE_HOST: string;
  readonly VITE_VONU_IDENTITY_TELEMETRY_HOST: string;
  readonly VITE_VONU_IDENTITY_PUBLISHABLE_KEY: string;
  readonly VITE_VONU_CRASH_DSN: string;
  readonly VITE_VONU_ANALYTICS_INGEST_HOST: string;
  readonly VITE_VONU_ANALYTICS_ASSET_HOST: string;
  readonly VITE_VONU_ANALYTICS_KEY: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
