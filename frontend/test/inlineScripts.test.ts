import { describe, expect, it } from "vitest";
import { inlineScripts, scriptElements } from "../tooling/inlineScripts";

describe("inline script scanner", () => {
  it.each([
    { name: "plain", html: "<script>a()</script>", inline: ["a()"] },
    { name: "text kept as written", html: "<script>\n  a();\r\n</script>", inline: ["\n  a();\r\n"] },
    { name: "src attribute", html: '<script src="/x.js"></script><script>b</script>', inline: ["b"] },
    { name: "bare src attribute", html: "<script src>c</script>", inline: [] },
    { name: "upper-case tags", html: "<SCRIPT type=module>d</SCRIPT >", inline: ["d"] },
    { name: "quoted >", html: '<script data-x="a>b">e</script>', inline: ["e"] },
    { name: "commented out", html: "<!-- <script>f</script> --><script>g</script>", inline: ["g"] },
    { name: "inside a title", html: "<title><script>h</script></title>", inline: [] },
    { name: "inside a style", html: "<style>a{}</style><script>i</script>", inline: ["i"] },
    { name: "scripts is not script", html: "<scripts>j</scripts>", inline: [] },
    { name: "end tag needs a delimiter", html: "<script>'</scripty>'</script>", inline: ["'</scripty>'"] },
    { name: "unterminated", html: "<script>k", inline: ["k"] },
  ])("$name", ({ html, inline }) => {
    expect(inlineScripts(html)).toEqual(inline);
  });

  it("keeps the first of duplicate attributes", () => {
    const [script] = scriptElements('<script type="module" TYPE="text/plain" src=/a.js></script>');
    expect(script.attributes.get("type")).toBe("module");
    expect(script.attributes.get("src")).toBe("/a.js");
  });
});
