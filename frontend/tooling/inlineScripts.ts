// A small HTML tag scanner, just enough to find the page's script elements with their text exactly
// as written (the text the web view hashes for the content security policy). It follows the HTML
// tokenizer where it matters here: comments are skipped, the text of raw-text and escapable
// raw-text elements is not scanned for tags, and a script's text runs to the first "</script".

export interface ScriptElement {
  /** Attribute names in lower case; the first of duplicate attributes wins, as in HTML. */
  attributes: Map<string, string>;
  /** The text between the start tag and the end tag, byte for byte. */
  text: string;
}

const RAW_TEXT_ELEMENTS = new Set([
  "iframe",
  "noembed",
  "noframes",
  "noscript",
  "style",
  "textarea",
  "title",
  "xmp",
]);

const isSpace = (c: string) => c === " " || c === "\t" || c === "\n" || c === "\f" || c === "\r";
const isAsciiAlpha = (c: string) => (c >= "a" && c <= "z") || (c >= "A" && c <= "Z");

/** Position of the end tag "</name" (followed by a space, "/" or ">") at or after from, or -1. */
function findEndTag(html: string, name: string, from: number): number {
  const lower = html.toLowerCase();
  const needle = `</${name}`;
  for (let at = lower.indexOf(needle, from); at !== -1; at = lower.indexOf(needle, at + 1)) {
    const after = html.charAt(at + needle.length);
    if (after === "" || after === "/" || after === ">" || isSpace(after)) {
      return at;
    }
  }
  return -1;
}

interface StartTag {
  name: string;
  attributes: Map<string, string>;
  end: number; // index just past the closing ">"
}

function readStartTag(html: string, start: number): StartTag {
  let i = start + 1;
  while (i < html.length && !isSpace(html[i]) && html[i] !== "/" && html[i] !== ">") {
    i++;
  }
  const name = html.slice(start + 1, i).toLowerCase();
  const attributes = new Map<string, string>();
  while (i < html.length) {
    while (i < html.length && (isSpace(html[i]) || html[i] === "/")) {
      i++;
    }
    if (i >= html.length || html[i] === ">") {
      break;
    }
    const nameStart = i;
    i++; // a leading "=" belongs to the name
    while (i < html.length && !isSpace(html[i]) && html[i] !== "/" && html[i] !== ">" && html[i] !== "=") {
      i++;
    }
    const attributeName = html.slice(nameStart, i).toLowerCase();
    while (i < html.length && isSpace(html[i])) {
      i++;
    }
    let value = "";
    if (html[i] === "=") {
      i++;
      while (i < html.length && isSpace(html[i])) {
        i++;
      }
      const quote = html[i];
      if (quote === '"' || quote === "'") {
        const close = html.indexOf(quote, i + 1);
        const valueEnd = close === -1 ? html.length : close;
        value = html.slice(i + 1, valueEnd);
        i = valueEnd + 1;
      } else {
        const valueStart = i;
        while (i < html.length && !isSpace(html[i]) && html[i] !== ">") {
          i++;
        }
        value = html.slice(valueStart, i);
      }
    }
    if (!attributes.has(attributeName)) {
      attributes.set(attributeName, value);
    }
  }
  return { name, attributes, end: Math.min(i + 1, html.length) };
}

/** Every script element of the document, in document order. */
export function scriptElements(html: string): ScriptElement[] {
  const scripts: ScriptElement[] = [];
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf("<", i);
    if (lt === -1) {
      break;
    }
    if (html.startsWith("<!--", lt)) {
      const close = html.indexOf("-->", lt + 4);
      i = close === -1 ? html.length : close + 3;
    } else if (html[lt + 1] === "!" || html[lt + 1] === "?" || html[lt + 1] === "/") {
      const close = html.indexOf(">", lt + 2);
      i = close === -1 ? html.length : close + 1;
    } else if (isAsciiAlpha(html.charAt(lt + 1))) {
      const tag = readStartTag(html, lt);
      i = tag.end;
      if (tag.name === "script" || RAW_TEXT_ELEMENTS.has(tag.name)) {
        const close = findEndTag(html, tag.name, i);
        const textEnd = close === -1 ? html.length : close;
        if (tag.name === "script") {
          scripts.push({ attributes: tag.attributes, text: html.slice(i, textEnd) });
        }
        i = textEnd;
      }
    } else {
      i = lt + 1;
    }
  }
  return scripts;
}

/** The texts of the script elements that have no src attribute, in document order. */
export function inlineScripts(html: string): string[] {
  return scriptElements(html)
    .filter((script) => !script.attributes.has("src"))
    .map((script) => script.text);
}
