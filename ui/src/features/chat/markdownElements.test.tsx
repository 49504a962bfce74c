import { render, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MarkdownContent } from "./MarkdownContent";

function md(text: string) {
  return render(
    <div data-testid="root">
      <MarkdownContent content={text} />
    </div>,
  ).getByTestId("root");
}

// A CodeBlock is the bordered box with a header (label, copy button) and a <pre>.
function codeBlocks(root: HTMLElement) {
  return [...root.querySelectorAll("pre")].map((pre) => {
    const box = pre.parentElement!;
    return {
      label: box.querySelector("span.font-mono")!.textContent,
      code: pre.textContent,
      copy: within(box).getByRole("button", { name: "Copiar" }),
      preInsidePre: !!pre.parentElement!.closest("pre"),
    };
  });
}

describe("code", () => {
  it.each([
    ["fenced with a language", "```js\nconst a = 1;\n```", "js", "const a = 1;"],
    ["fenced without a language", "```\nplain\ntext\n```", "código", "plain\ntext"],
    ["indented block", "Texto:\n\n    x = 1\n    y = 2\n", "código", "x = 1\ny = 2"],
    ["language with + and -", "```C++\nint main() {}\n```", "C++", "int main() {}"],
    ["language with a minus", "```objective-c\n@end\n```", "objective-c", "@end"],
    ["a language name outside the class rule", "```foo.bar\nx\n```", "código", "x"],
    ["only the last line break is removed", "```py\na\n\n\n```", "py", "a\n\n"],
  ])("%s", (_name, text, label, code) => {
    const root = md(text);
    const blocks = codeBlocks(root);
    expect(blocks).toHaveLength(1);
    expect(blocks[0].label).toBe(label);
    expect(blocks[0].code).toBe(code);
    expect(blocks[0].preInsidePre).toBe(false);
  });

  it.each([
    ["without a line break", "Usa `npm ci` aquí", "npm ci"],
    // A line ending inside a code span becomes a space: still inline.
    ["with a line break", "Usa `npm\nci` aquí", "npm ci"],
  ])("inline code %s stays inline", (_name, text, code) => {
    const root = md(text);
    expect(codeBlocks(root)).toHaveLength(0);
    const el = root.querySelector("p > code")!;
    expect(el.textContent).toBe(code);
    expect(el.className).toContain("font-mono");
  });
});

describe("blocks", () => {
  it("headings of levels 1 to 3 and below", () => {
    const root = md("# Uno\n\n## Dos\n\n### Tres\n\n#### Cuatro");
    expect([...root.querySelectorAll("h1,h2,h3,h4")].map((h) => [h.tagName, h.textContent])).toEqual([
      ["H1", "Uno"],
      ["H2", "Dos"],
      ["H3", "Tres"],
      ["H4", "Cuatro"],
    ]);
    expect(root.querySelector("h1")!.className).toContain("text-[20px]");
    expect(root.querySelector("h4")!.className).toBe("");
  });

  it("lists, task lists, quote, strikethrough and a table", () => {
    const root = md(
      "- a\n- b\n\n1. uno\n2. dos\n\n- [x] hecho\n- [ ] pendiente\n\n> cita\n\n~~tachado~~\n\n| Col A | Col B |\n|:--|--:|\n| 1 | 2 |\n",
    );
    expect(root.querySelector("ul")!.className).toContain("list-disc");
    expect([...root.querySelectorAll("ol > li")].map((li) => li.textContent)).toEqual(["uno", "dos"]);
    const boxes = root.querySelectorAll<HTMLInputElement>("input[type=checkbox]");
    expect([...boxes].map((b) => b.checked)).toEqual([true, false]);
    expect(root.querySelector("blockquote")!.textContent!.trim()).toBe("cita");
    expect(root.querySelector("del")!.textContent).toBe("tachado");
    const table = root.querySelector("table")!;
    expect(table.parentElement!.className).toContain("overflow-x-auto");
    expect([...table.querySelectorAll("th")].map((th) => th.textContent)).toEqual(["Col A", "Col B"]);
    expect(table.querySelector("td:last-child")!.getAttribute("style")).toContain("right");
  });

  it("paragraphs are separate elements", () => {
    const root = md("uno\n\ndos");
    expect([...root.querySelectorAll("p")].map((p) => p.textContent)).toEqual(["uno", "dos"]);
  });
});

describe("links", () => {
  it.each([
    ["http://example.com/a", "http://example.com/a"],
    ["https://example.com/?q=1#x", "https://example.com/?q=1#x"],
    ["mailto:ana@example.com", "mailto:ana@example.com"],
    ["irc://irc.example.net/canal", "irc://irc.example.net/canal"],
    ["ircs://irc.example.net/canal", "ircs://irc.example.net/canal"],
    ["xmpp:ana@example.com", "xmpp:ana@example.com"],
    ["/docs/intro", "/docs/intro"],
    ["notas.md", "notas.md"],
    ["#seccion", "#seccion"],
    ["javascript:alert(1)", null],
    ["JavaScript:alert(1)", null],
    ["vbscript:msgbox(1)", null],
    ["data:text/html;base64,PGI+eDwvYj4=", null],
    ["file:///etc/passwd", null],
  ])("%s", (target, href) => {
    const root = md(`[enlace](<${target}>)`);
    const a = root.querySelector("a");
    if (href === null) {
      // Dropped: plain text that does not look like a link.
      expect(a).toBeNull();
      expect(root.textContent).toBe("enlace");
      return;
    }
    expect(a!.textContent).toBe("enlace");
    expect(a!.getAttribute("href")).toBe(href);
    expect(a!.getAttribute("target")).toBe("_blank");
    expect(a!.getAttribute("rel")).toBe("noreferrer noopener");
  });

  it("autolinks open in a new target", () => {
    const a = md("mira https://example.com ya").querySelector("a")!;
    expect(a.getAttribute("href")).toBe("https://example.com");
    expect(a.getAttribute("rel")).toBe("noreferrer noopener");
  });

  it("an image with a script target loses it", () => {
    const img = md("![foto](javascript:alert(1))").querySelector("img")!;
    expect(img.getAttribute("src")).toBeNull();
    expect(img.getAttribute("alt")).toBe("foto");
  });
});

describe("lists", () => {
  it("a bullet list running into task items keeps its bullets, and each box is labelled by its text", () => {
    const root = md("- punto\n- [ ] pendiente\n- [x] hecha\n  - sub");
    const items = [...root.querySelectorAll("li")];
    expect(root.querySelector("ul")!.className).toContain("list-disc");
    expect(items[0].className).not.toContain("list-none");
    expect(items[1].className).toContain("list-none");
    const boxes = [...root.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
    expect(boxes.map((b) => [b.closest("label")?.textContent?.trim(), b.checked])).toEqual([
      ["pendiente", false],
      ["hecha", true],
    ]);
  });
});

describe("raw HTML stays text", () => {
  it.each([
    ["<img src=x onerror=alert(1)>", "img"],
    ["<script>alert(1)</script>", "script"],
    ["texto <b>negrita</b> y <iframe src=x></iframe>", "b, iframe"],
    ['<a href="javascript:alert(1)">clic</a>', "a"],
    ["<div>\n\n**dentro**\n\n</div>", "div div"],
    ["<!-- comentario -->", "*"],
    ["<style>body{display:none}</style>", "style"],
  ])("%s", (html, selector) => {
    const root = md(html);
    expect(root.querySelectorAll(selector)).toHaveLength(0);
    for (const part of html.split("\n\n").filter((p) => !p.startsWith("**"))) {
      expect(root.textContent).toContain(part.trim());
    }
  });
});
