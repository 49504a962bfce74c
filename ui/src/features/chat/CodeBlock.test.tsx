import { act, fireEvent, render, screen } from "@testing-library/react";
import hljs from "highlight.js";
import type { HLJSApi } from "highlight.js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CodeBlock } from "./CodeBlock";
import { highlightToHtml } from "./highlight";
import { MessageBubble } from "./MessageBubble";

describe("highlighting", () => {
  it("a known language is coloured with it", () => {
    const html = highlightToHtml(hljs, "const a = 1;", "js");
    expect(html).toContain('<span class="hljs-keyword">const</span>');
  });

  it("an unknown language name falls back to detection", () => {
    const html = highlightToHtml(hljs, "def f(x):\n    return x", "lenguaje-inventado");
    expect(html).toContain("hljs-");
  });

  it("a highlighter that throws gives the escaped text without colours", () => {
    const failing = {
      getLanguage: () => ({}),
      highlight: () => {
        throw new Error("roto");
      },
      highlightAuto: () => {
        throw new Error("roto");
      },
    } as unknown as HLJSApi;
    for (const lang of ["js", null])
      expect(highlightToHtml(failing, 'a < b && c > "d" <script>', lang)).toBe(
        'a &lt; b &amp;&amp; c &gt; "d" &lt;script&gt;',
      );
  });

  it("a code block is highlighted once the highlighter has loaded, labelled as written", async () => {
    render(<CodeBlock language="Rust" code={"fn main() { let x = 5; }"} />);
    expect(screen.getByText("Rust")).toBeTruthy();
    const keyword = await screen.findByText("fn", { selector: ".hljs-keyword" }, { timeout: 5000 });
    expect(keyword.closest("pre")).toBeTruthy();
  });

  it("code that looks like markup stays text", async () => {
    const { container } = render(<CodeBlock language="html" code={'<img src=x onerror="alert(1)">'} />);
    await screen.findByText("img", { selector: ".hljs-name" }, { timeout: 5000 });
    expect(container.querySelector("pre img")).toBeNull();
    expect(container.querySelector("pre")!.textContent).toBe('<img src=x onerror="alert(1)">');
  });
});

describe("copy buttons", () => {
  let writeText: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    vi.useFakeTimers();
    writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("show Copiado for 1800 ms after a copy, then Copiar again", async () => {
    render(<MessageBubble role="assistant" content={"Hola **mundo**"} tokensPerSec={12.3} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Copiar" }));
    });
    expect(writeText).toHaveBeenCalledWith("Hola **mundo**");
    expect(screen.getByRole("button", { name: "Copiado" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1799));
    expect(screen.getByRole("button", { name: "Copiado" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("button", { name: "Copiar" })).toBeTruthy();
  });

  it("a second copy restarts the 1800 ms", async () => {
    render(<CodeBlock language={null} code={"x\ny"} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copiar" })));
    act(() => vi.advanceTimersByTime(1000));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copiado" })));
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByRole("button", { name: "Copiado" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(800));
    expect(screen.getByRole("button", { name: "Copiar" })).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith("x\ny");
  });

  it("a refused copy changes nothing", async () => {
    writeText.mockRejectedValue(new Error("denied"));
    render(<MessageBubble role="assistant" content="texto" tokensPerSec={null} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copiar" })));
    expect(screen.getByRole("button", { name: "Copiar" })).toBeTruthy();
  });
});

describe("message bubbles", () => {
  it.each([
    ["figure as received", 41.25, "41.25 tokens/s"],
    ["no figure", null, null],
  ])("assistant reply with %s", (_name, tps, shown) => {
    const { container } = render(<MessageBubble role="assistant" content="hola" tokensPerSec={tps} />);
    expect(screen.getByRole("button", { name: "Copiar" })).toBeTruthy();
    expect(container.querySelector(".font-mono")?.textContent ?? null).toBe(shown);
  });

  it("an empty reply can only be regenerated; a streaming one has no row", () => {
    const { unmount } = render(<MessageBubble role="assistant" content="" tokensPerSec={3} />);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Regenerar"]);
    expect(screen.queryByText(/tokens\/s/)).toBeNull();
    unmount();
    render(<MessageBubble role="assistant" content="va" tokensPerSec={3} isStreaming />);
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.queryByText(/tokens\/s/)).toBeNull();
  });

  it("user text is plain, with its line breaks and spaces", () => {
    const { container } = render(
      <MessageBubble role="user" content={"# no es título\n  **dos**  <b>x</b>"} tokensPerSec={null} />,
    );
    expect(container.querySelector("h1, strong, b")).toBeNull();
    const bubble = container.querySelector(".whitespace-pre-wrap")!;
    expect(bubble.textContent).toBe("# no es título\n  **dos**  <b>x</b>");
    expect(screen.getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual(["Editar"]);
  });
});
