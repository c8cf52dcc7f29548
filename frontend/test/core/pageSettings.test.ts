// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { settings } from "../../src/core/settings";
import { cmakeSettingDefaults, pageSettingDefines, pageSettingNames } from "../../vite.config";
import { frontendRoot } from "../pageSource";

const cmakeDefaults = cmakeSettingDefaults(
  readFileSync(join(frontendRoot, "..", "cmake", "settings.cmake"), "utf8"),
);

describe("page settings", () => {
  it("has a development default in the CMake settings for every page setting", () => {
    for (const name of pageSettingNames) {
      expect(cmakeDefaults.has(name), name).toBe(true);
    }
  });

  it("takes the build's environment first and the CMake defaults otherwise", () => {
    const env = { VITE_VONU_PRODUCT_DOMAIN: "example.test", VITE_VONU_ANALYTICS_KEY: "" };
    const defines = pageSettingDefines(env, cmakeDefaults);
    expect(defines["import.meta.env.VITE_VONU_PRODUCT_DOMAIN"]).toBe('"example.test"');
    expect(defines["import.meta.env.VITE_VONU_ANALYTICS_KEY"]).toBe('""');
    const apiHost = cmakeDefaults.get("VONU_API_HOST");
    expect(defines["import.meta.env.VITE_VONU_API_HOST"]).toBe(JSON.stringify(apiHost));
    expect(() => pageSettingDefines({}, new Map())).toThrow("VITE_VONU_PRODUCT_DOMAIN");
  });

  it("reaches the page's code", () => {
    const env = process.env;
    const productDomain = env.VITE_VONU_PRODUCT_DOMAIN ?? cmakeDefaults.get("VONU_PRODUCT_DOMAIN");
    expect(settings.productDomain).toBe(productDomain);
    expect(settings.identityTelemetryHost).toBe(
      env.VITE_VONU_IDENTITY_TELEMETRY_HOST ?? cmakeDefaults.get("VONU_IDENTITY_TELEMETRY_HOST"),
    );
  });
});

// Builds the core services on their own, with one setting given through the environment the way
// CMake passes it, and looks at what comes out.
describe("built core services", () => {
  let outDir: string;
  let files: string[];
  const saved = process.env.VITE_VONU_PRODUCT_DOMAIN;

  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), "vonu-core-build-"));
    process.env.VITE_VONU_PRODUCT_DOMAIN = "product.example";
    try {
      await build({
        root: frontendRoot,
        configFile: join(frontendRoot, "vite.config.ts"),
        logLevel: "silent",
        build: {
          outDir,
          emptyOutDir: true,
          rolldownOptions: {
            input: join(frontendRoot, "src/core/index.ts"),
            preserveEntrySignatures: "strict",
          },
        },
      });
    } finally {
      if (saved === undefined) {
        delete process.env.VITE_VONU_PRODUCT_DOMAIN;
      } else {
        process.env.VITE_VONU_PRODUCT_DOMAIN = saved;
      }
    }
    files = readdirSync(join(outDir, "assets"));
  }, 120_000);

  afterAll(() => {
    if (outDir) {
      rmSync(outDir, { recursive: true, force: true });
    }
  });

  const read = (file: string) => readFileSync(join(outDir, "assets", file), "utf8");

  const entryFile = () => files.find((file) => file.startsWith("index-") && file.endsWith(".js"))!;

  // [chunk name, a command only its calls name]
  const chunks: [string, string][] = [
    ["http", "plugin:http|fetch_read_body"],
    ["opener", "plugin:opener|open_url"],
    ["autostart", "plugin:autostart|is_enabled"],
    ["os", "plugin:os|exe_extension"],
    ["notification", "plugin:notification|request_permission"],
  ];

  it.each(chunks)("loads the %s calls on demand from a chunk of their own", (name, command) => {
    const chunk = files.find((file) => file.startsWith(`${name}-`) && file.endsWith(".js"));
    expect(chunk, files.join(", ")).toBeDefined();
    expect(read(entryFile())).toMatch(new RegExp(`import\\(\\s*[\`"']\\./${chunk}[\`"']`));
    const naming = files.filter((file) => read(file).includes(command));
    expect(naming).toEqual([chunk]);
  });

  it("compiles in the settings the build was given", () => {
    expect(read(entryFile())).toMatch(/[`"']product\.example[`"']/);
  });
});
