// The build-time settings of the page. Their values come from the CMake cache (cmake/settings.cmake)
// through the build; nothing here is read at run time, and no value is written out in this file.

export interface BuildSettings {
  /** The product's own domain, e.g. the parent of the API and chat hosts. */
  readonly productDomain: string;
  readonly apiHost: string;
  readonly chatHost: string;
  /** The identity service's name as its host names spell it. */
  readonly identityName: string;
  readonly identityInstanceHost: string;
  readonly identityTelemetryHost: string;
  readonly identityPublishableKey: string;
  readonly crashDsn: string;
  readonly analyticsIngestHost: string;
  readonly analyticsAssetHost: string;
  /** Empty when analytics is off. */
  readonly analyticsKey: string;
}

function required(value: string | undefined, name: string): string {
  if (typeof value !== "string") {
    throw new Error(`the page was built without the setting ${name}`);
  }
  return value;
}

// Each access is spelled out in full: the build replaces exactly these expressions.
export const settings: BuildSettings = Object.freeze({
  productDomain: required(import.meta.env.VITE_VONU_PRODUCT_DOMAIN, "VITE_VONU_PRODUCT_DOMAIN"),
  apiHost: required(import.meta.env.VITE_VONU_API_HOST, "VITE_VONU_API_HOST"),
  chatHost: required(import.meta.env.VITE_VONU_CHAT_HOST, "VITE_VONU_CHAT_HOST"),
  identityName: required(import.meta.env.VITE_VONU_IDENTITY_NAME, "VITE_VONU_IDENTITY_NAME"),
  identityInstanceHost: required(
    import.meta.env.VITE_VONU_IDENTITY_INSTANCE_HOST,
    "VITE_VONU_IDENTITY_INSTANCE_HOST",
  ),
  identityTelemetryHost: required(
    import.meta.env.VITE_VONU_IDENTITY_TELEMETRY_HOST,
    "VITE_VONU_IDENTITY_TELEMETRY_HOST",
  ),
  identityPublishableKey: required(
    import.meta.env.VITE_VONU_IDENTITY_PUBLISHABLE_KEY,
    "VITE_VONU_IDENTITY_PUBLISHABLE_KEY",
  ),
  crashDsn: required(import.meta.env.VITE_VONU_CRASH_DSN, "VITE_VONU_CRASH_DSN"),
  analyticsIngestHost: required(
    import.meta.env.VITE_VONU_ANALYTICS_INGEST_HOST,
    "VITE_VONU_ANALYTICS_INGEST_HOST",
  ),
  analyticsAssetHost: required(
    import.meta.env.VITE_VONU_ANALYTICS_ASSET_HOST,
    "VITE_VONU_ANALYTICS_ASSET_HOST",
  ),
  analyticsKey: required(import.meta.env.VITE_VONU_ANALYTICS_KEY, "VITE_VONU_ANALYTICS_KEY"),
});
