import { render, screen } from "@testing-library/react";
import hljs from "highlight.js";
import { afterEach, describe, expect, it, vi } from "vitest";
import { highlightCode, type HighlightRequest } from "./highlightCore";

// A stand-in for the browser's worker that answers on the same thread, as the real worker
// does, or fails to load.
function installWorker(behaviour: "answers" | "fails to load") {
  const requests: HighlightRequest[] = [];
  class FakeWorker {
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onerror: ((e: Event) => void) | null = null;
    postMessage(request: HighlightRequest) {
      requests.push(request);
      setTimeout(() => {
        if (behaviour === "fails to load") this.onerror?.(new Event("error", { cancelable: true }));
        else
          this.onmessage?.({
            data: { id: request.id, html: highlightCode(hljs, request.code, request.language) },
          });
      });
    }
    terminate() {}
  }
  vi.stubGlobal("Worker", FakeWorker);
  return requests;
}

describe("highlighting in a worker", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each(["answers", "fails to load"] as const)(
    "a block is coloured when the worker %s",
    async (behaviour) => {
      const requests = installWorker(behaviour);
      const { CodeBlock } = await import("./CodeBlock");
      const code = "fn main() { let x = 5; }";
      render(
        <>
          <CodeBlock language="rust" code={code} />
          <CodeBlock language="rust" code={code} />
        </>,
      );
      expect(screen.getAllByText(code)).toHaveLength(2); // plain until the answer arrives
      const keywords = await screen.findAllByText("fn", { selector: ".hljs-keyword" }, { timeout: 5000 });
      expect(keywords).toHaveLength(2);
      expect(requests.map((r) => [r.code, r.language])).toEqual([[code, "rust"]]); // one request for both
    },
  );

  it("the worker's HTML of code that looks like markup stays text", async () => {
    installWorker("answers");
    const { CodeBlock } = await import("./CodeBlock");
    const { container } = render(
      <CodeBlock language={null} code={'<img src=x onerror="alert(1)"><script>alert(2)</script>'} />,
    );
    await screen.findByText("img", { selector: ".hljs-name" }, { timeout: 5000 });
    expect(container.querySelector("pre img, pre script")).toBeNull();
    expect(container.querySelector("pre")!.textContent).toBe(
      '<img src=x onerror="alert(1)"><script>alert(2)</script>',
    );
  });
});
