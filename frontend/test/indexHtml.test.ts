import { describe, expect, it } from "vitest";
import { scriptElements } from "../tooling/inlineScripts";
import { indexHtml } from "./pageSource";

const doc = new DOMParser().parseFromString(indexHtml, "text/html");
const head = doc.head;

describe("index.html", () => {
  it("declares the language and the character set", () => {
    expect(doc.documentElement.getAttribute("lang")).toBe("en");
    expect(head.querySelector("meta[charset]")?.getAttribute("charset")).toBe("UTF-8");
  });

  it("links the three icons with their types and sizes, then the touch icon", () => {
    const links = [...head.querySelectorAll("link")].map((link) => ({
      rel: link.getAttribute("rel"),
      type: link.getAttribute("type"),
      sizes: link.getAttribute("sizes"),
      href: link.getAttribute("href"),
    }));
    expect(links).toEqual([
      { rel: "icon", type: "image/svg+xml", sizes: null, href: "/favicon.svg" },
      { rel: "icon", type: "image/png", sizes: null, href: "/favicon.png" },
      { rel: "icon", type: "image/x-icon", sizes: "any", href: "/favicon.ico" },
      { rel: "apple-touch-icon", type: null, sizes: null, href: "/favicon.png" },
    ]);
  });

  it("sets the viewport and the title", () => {
    expect(head.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(
      "width=device-width, initial-scale=1.0",
    );
    expect(doc.title).toBe("Vonu");
  });

  it("has the inline bootstrap before the one module script", () => {
    const scripts = scriptElements(indexHtml);
    expect(scripts.map((script) => [...script.attributes.keys()])).toEqual([[], ["type", "src"]]);
    expect(scripts[1].attributes.get("type")).toBe("module");
    expect(doc.querySelectorAll("script")).toHaveLength(2);
  });

  it("holds only the root element in its body", () => {
    const children = [...doc.body.children];
    expect(children).toHaveLength(1);
    expect(children[0].tagName).toBe("DIV");
    expect(children[0].id).toBe("root");
    expect(children[0].childNodes).toHaveLength(0);
  });
});
