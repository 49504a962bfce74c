import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { GrowingContext } from "./CodeBlock";
import { MarkdownContent, mayHoldDefinition, renderMarkdown } from "./MarkdownContent";
import { MessageBubble } from "./MessageBubble";
import { storedMarkup } from "./storedMarkup";

// Documents whose blocks interact across lines: lists that turn loose, setext underlines, a
// partial line that is first a rule and then text, fences of both kinds and lengths,
// indented code with blank lines, HTML blocks that span blank lines, tables, lazy lines.
const DOCS: Record<string, string> = {
  mixed: `# Título

Un párrafo con **negrita**, \`código\` y un enlace https://example.com.
Sigue en otra línea.

- uno
- dos

- tres (la lista se vuelve holgada)
  continuación

1. primero
2. segundo
   * anidado

Encabezado setext
=================

Otro
---

texto
***x sigue siendo párrafo

texto
- lista que interrumpe

> cita
continuación perezosa

> otra cita

\`\`\`python
def f(x):

    return x  # línea en blanco dentro
\`\`\`

~~~~
\`\`\`
no cierra
~~~~

    código indentado

    con hueco

| a | b |
|---|:-:|
| 1 | 2 |
| 3 | 4 |
fila perezosa

<div>
bloque html

fuera
<script>
x = 1;

y = 2;
</script>

<!-- comentario

largo -->

- [ ] tarea
- [x] hecha

Final sin salto`,
  partialLines: "texto\n***x sigue\n\notro\n- - -y\n\npárrafo\n---\n\nfin\n===\n",
  unclosed: "Intro\n\n```js\nconst a = 1;\n\nconst b = 2;\n",
  ordered: "Texto\n2. no interrumpe\n\n3. pero aquí sí empieza\n4. sigue\n\n\n\nfin\n",
  tabs: "-\tuno\n\n\tcódigo\n\n>\tcita\n\n*\t*\t*\n",
  hostile: '<img src=x onerror="alert(1)">\n\n[x](javascript:alert(1))\n\n<script>alert(2)</script>\n\n**a',
};

function html(el: React.ReactElement) {
  const { container, unmount } = render(<div>{el}</div>);
  const out = container.innerHTML;
  unmount();
  return out;
}

function whole(text: string) {
  return html(<GrowingContext value>{renderMarkdown(text)}</GrowingContext>);
}

// Streams text in pieces of the given sizes and checks every step against a whole render.
function checkStream(text: string, sizes: () => number) {
  const { container, rerender, unmount } = render(
    <div>
      <MarkdownContent content="" streaming />
    </div>,
  );
  let end = 0;
  while (end < text.length) {
    end = Math.min(text.length, end + sizes());
    const prefix = text.slice(0, end);
    rerender(
      <div>
        <MarkdownContent content={prefix} streaming />
      </div>,
    );
    expect(container.innerHTML, `after ${JSON.stringify(prefix.slice(-40))}`).toBe(whole(prefix));
  }
  unmount();
}

describe("block-by-block rendering gives the whole render", () => {
  it.each(Object.keys(DOCS).filter((n) => n !== "mixed"))("%s, one character at a time", (name) => {
    checkStream(DOCS[name], () => 1);
  });

  // Every cut of the long document, one character at a time, costs too much; pieces of 1 to 6
  // characters from three seeds reach the partial-line states that matter.
  it.each([7, 11, 19])(
    "the long document in pieces of random sizes (seed %i)",
    (start) => {
      let seed = start;
      checkStream(DOCS.mixed, () => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return 1 + (seed % 6);
      });
    },
    30000,
  );

  it("the stored reply after its stream", () => {
    const text = DOCS.mixed;
    const stream = render(<MarkdownContent content="" streaming />);
    for (let end = 0; end <= text.length; end += 37)
      stream.rerender(<MarkdownContent content={text.slice(0, end)} streaming />);
    stream.unmount();
    expect(html(<MarkdownContent content={text} />)).toBe(html(renderMarkdown(text)));
  });

  // A finished block keeps its nodes as the reply grows: a code block's copy flag and
  // highlighting, and the text a user is selecting, stay as they are.
  it("a finished block keeps its nodes while the reply grows", () => {
    const text = "# Título\n\n```js\nconst a = 1;\n```\n\n- uno\n- dos\n\nUn párrafo que crece";
    const { container, rerender } = render(<MarkdownContent content="" streaming />);
    const nodes = new Map<string, Element>();
    for (let end = 1; end <= text.length; end++) {
      rerender(<MarkdownContent content={text.slice(0, end)} streaming />);
      for (const el of container.querySelectorAll("h1, pre, ul")) {
        const seen = nodes.get(el.tagName);
        if (seen) expect(el, `${el.tagName} after ${JSON.stringify(text.slice(0, end))}`).toBe(seen);
        else nodes.set(el.tagName, el);
      }
    }
    expect(nodes.size).toBe(3);
  });

  it("a new reply that does not extend the last one starts over", () => {
    const { container, rerender } = render(<MarkdownContent content={"uno\n\ndos\n\ntres"} streaming />);
    rerender(<MarkdownContent content={"uno\n\ndos\n\ntres\n\ncuatro"} streaming />);
    rerender(<MarkdownContent content="otra cosa" streaming />);
    expect(`<div>${container.innerHTML}</div>`).toBe(whole("otra cosa"));
  });
});

describe("definitions tie blocks together", () => {
  it.each([
    ["[a]: https://example.com", true],
    ["texto\n\n  > - [^1]: nota", true],
    ["[etiqueta\npartida]: /x", true],
    ["3. [a]: /x", true],
    ["a[0]: no", false],
    ["[enlace](https://x) y texto: nada", false],
  ])("%j may hold one: %s", (text, expected) => {
    expect(mayHoldDefinition(text)).toBe(expected);
  });

  it.each([
    [
      "a reference before its definition",
      "Mira [esto][ref].\n\nMás texto.\n\n[ref]: https://example.com\n\nFin.",
    ],
    ["a footnote", "Una nota[^1] y otra[^n].\n\nPárrafo.\n\n[^1]: Primera.\n\n[^n]: Segunda\n    con más.\n"],
  ])("%s, one character at a time", (_name, text) => {
    // Every cut: the check for a definition looks only at the text added since the last piece.
    checkStream(text, () => 1);
  });
});

// Stored messages rendered to markup by a worker are put in the page as that markup: it must
// be what the page builds from the message's elements.
describe("a stored message's markup is its elements' markup", () => {
  // The page as a tree of elements and texts, each element's attributes in name order (the
  // order in which they were set is not part of what the page shows). It also catches what
  // a string comparison would not: markup the parser reads differently from how it looks.
  const canonical = (node: Node): string => {
    if (node.nodeType === Node.TEXT_NODE) return JSON.stringify(node.nodeValue);
    if (node.nodeType !== Node.ELEMENT_NODE) return `<!${node.nodeType}>`;
    const el = node as Element;
    // A style as the browser reads it: "text-align:center" and "text-align: center;" are one.
    const value = (a: Attr) => (a.name === "style" ? (el as HTMLElement).style.cssText : a.value);
    const attrs = [...el.attributes].map((a) => `${a.name}=${JSON.stringify(value(a))}`).sort();
    // Adjacent texts are one text for whoever reads the page.
    el.normalize();
    return `<${el.localName} ${attrs.join(" ")}>${[...el.childNodes].map(canonical).join("")}</${el.localName}>`;
  };
  const placed = (markup: string) => {
    const box = document.createElement("div");
    box.innerHTML = markup;
    return canonical(box);
  };
  const viaMarkup = (text: string, tokensPerSec: number | null = 12.5) =>
    placed(storedMarkup({ role: "assistant", content: text, tokensPerSec, version: 1, versionCount: 1 }));
  const bare = (el: React.ReactElement) => {
    const { container, unmount } = render(el);
    const out = canonical(container);
    unmount();
    return out;
  };
  const direct = (text: string, tokensPerSec: number | null = 12.5) =>
    bare(<MessageBubble role="assistant" content={text} tokensPerSec={tokensPerSec} />);

  const INPUTS: [string, string][] = [
    ...Object.entries(DOCS),
    [
      "fenced code with and without a language",
      "```ts\nconst a = 1;\n```\n\n```\nplano\n```\n\n```C++\nx\n```",
    ],
    ["indented code and inline code with a line break", "Texto:\n\n    x = 1\n\nUsa `npm\nci` y `a<b`"],
    [
      "headings, quote, strikethrough",
      "# Uno\n## Dos\n### Tres\n#### Cuatro\n\n> cita **fuerte**\n\n~~tachado~~",
    ],
    ["ordered, nested and task lists", "1. uno\n2. dos\n   - anidado\n\n- [ ] tarea\n- [x] hecha"],
    ["a table with alignment", "| A | B | C |\n|:--|:-:|--:|\n| 1 | `2` | **3** |"],
    [
      "links of every scheme",
      "[a](https://x.y) [b](mailto:a@b.c) [c](javascript:alert(1)) [d](JavaScript:x) [e](vbscript:x) [f](data:text/html,x) [g](file:///etc) [h](/rel) [i](#s) https://auto.link www.example.com",
    ],
    ["images", "![alt](https://x.y/i.png) ![mal](javascript:alert(1)) ![rel](i.png)"],
    [
      "raw HTML",
      '<img src=x onerror="alert(1)">\n\n<script>alert(2)</script>\n\ntexto <b>b</b> <iframe src=x></iframe> <a href="javascript:x">y</a>\n\n<div>\n\n**dentro**\n\n</div>\n\n<style>p{}</style>\n\n<!-- c -->',
    ],
    ["definitions and footnotes", 'Ver [ref] y nota[^1].\n\n[ref]: https://example.com "t"\n[^1]: La nota.'],
    ["escapes and entities", "\\*no\\* &amp; &lt;b&gt; &copy; \\<i>"],
    ["empty", ""],
  ];

  it.each(INPUTS)("%s", (_name, text) => {
    expect(viaMarkup(text)).toBe(direct(text));
  });

  it.each([
    [
      "a user's text with markup and line breaks",
      "user",
      "# no\n  <b>x</b> & <script>y</script>\n\n**z**",
      null,
    ],
    ["a reply without a figure", "assistant", "hola", null],
    ["an empty reply", "assistant", "", 3],
  ])("%s", (_name, role, content, tokensPerSec) => {
    for (const [version, versionCount] of [
      [1, 1],
      [2, 3],
    ])
      expect(placed(storedMarkup({ role, content, tokensPerSec, version, versionCount }))).toBe(
        bare(
          <MessageBubble
            role={role}
            content={content}
            tokensPerSec={tokensPerSec}
            version={version}
            versionCount={versionCount}
          />,
        ),
      );
  });

  // Random documents from pieces that interact: block openers, inline marks, raw HTML,
  // links, definitions and line breaks in any order.
  it("random documents", () => {
    const PARTS = [
      "# ",
      "## ",
      "- ",
      "1. ",
      "> ",
      "- [ ] ",
      "```js\n",
      "```\n",
      "    ",
      "\n",
      "\n\n",
      "|a|b|\n|-|-|\n|c|d|",
      "texto ",
      "**",
      "*",
      "_",
      "~~",
      "`",
      "[l](https://x.y)",
      "[m](javascript:x)",
      "![i](x.png)",
      "<img src=x onerror=alert(1)>",
      "<script>x</script>",
      "<div>",
      "</div>",
      "[^1]",
      "[^1]: nota\n",
      "[r]: https://r.s\n",
      "[r]",
      "https://a.b ",
      "---\n",
      "===\n",
      "&amp; ",
      "\\",
      "\t",
    ];
    let seed = 12345;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    for (let n = 0; n < 150; n++) {
      let text = "";
      for (let k = 5 + (next() % 30); k > 0; k--) text += PARTS[next() % PARTS.length];
      expect(viaMarkup(text), JSON.stringify(text)).toBe(direct(text));
    }
  }, 30000);
});
