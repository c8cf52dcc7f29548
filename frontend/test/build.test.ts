// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { inlineScripts, scriptElements } from "../tooling/inlineScripts";
import { frontendRoot, indexHtml } from "./pageSource";

// The build moves and rewrites the page's tags; the shell hashes what comes out, so check that.
let outDir: string;
let builtHtml: string;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "vonu-page-build-"));
  await build({ root: frontendRoot, logLevel: "silent", build: { outDir, emptyOutDir: true } });
  builtHtml = readFileSync(join(outDir, "index.html"), "utf8");
}, 120_000);

afterAll(() => {
  if (outDir) {
    rmSync(outDir, { recursive: true, force: true });
  }
});

describe("built page", () => {
  it("keeps exactly one inline script, byte for byte the bootstrap of the source", () => {
    expect(inlineScripts(builtHtml)).toEqual(inlineScripts(indexHtml));
  });

  it("loads the bundled module and style sheet with crossorigin, after the bootstrap", () => {
    const scripts = scriptElements(builtHtml);
    expect(scripts).toHaveLength(2);
    const module = scripts[1].attributes;
    expect(module.get("type")).toBe("module");
    expect(module.has("crossorigin")).toBe(true);
    expect(module.get("src")).toMatch(/^\/assets\/[^/]+\.js$/);

    const stylesheet = builtHtml.match(/<link rel="stylesheet"[^>]*>/);
    expect(stylesheet?.[0]).toContain("crossorigin");
    expect(stylesheet?.[0]).toMatch(/href="\/assets\/[^/"]+\.css"/);
    expect(builtHtml.indexOf("<script>")).toBeLessThan(builtHtml.indexOf('<script type="module"'));
    expect(builtHtml.indexOf('<script type="module"')).toBeLessThan(stylesheet?.index ?? -1);
  });

  it("copies the icons next to the page", () => {
    expect(readdirSync(outDir).sort()).toEqual(
      ["assets", "favicon.ico", "favicon.png", "favicon.svg", "index.html"].sort(),
    );
  });
});

describe("build guard", () => {
  it("refuses a page that gains a second inline script", async () => {
    const root = mkdtempSync(join(tmpdir(), "vonu-page-root-"));
    try {
      symlinkSync(join(frontendRoot, "src"), join(root, "src"));
      const extraScript = "<script>window.extra = 1</script></head>";
      writeFileSync(join(root, "index.html"), indexHtml.replace("</head>", extraScript));
      await expect(
        build({
          root,
          configFile: join(frontendRoot, "vite.config.ts"),
          logLevel: "silent",
          build: { outDir: join(root, "dist"), emptyOutDir: true },
        }),
      ).rejects.toThrow(/index\.html holds 2 inline scripts/);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }, 120_000);
});
