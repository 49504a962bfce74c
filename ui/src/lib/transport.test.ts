import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HttpTransport, onAccessLost, takeToken, tokenAccepted } from "./transport";

// A stand-in for the browser's EventSource that the test feeds by hand.
class FakeEventSource {
  static last: FakeEventSource | null = null;
  static readonly CLOSED = 2;
  readyState = 1;
  onerror: (() => void) | null = null;
  private handlers = new Map<string, ((e: MessageEvent) => void)[]>();
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, h: (e: MessageEvent) => void) {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), h]);
  }
  close() {
    this.readyState = 2;
  }
  emit(name: string, data: unknown, id = "") {
    const e = new MessageEvent(name, { data: JSON.stringify(data), lastEventId: id });
    for (const h of this.handlers.get(name) ?? []) h(e);
  }
}

function reply(status: number, body: unknown, seq: number) {
  return new Response(JSON.stringify(body), { status, headers: { "X-Tesmira-Event-Seq": String(seq) } });
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("HttpTransport", () => {
  beforeEach(() => vi.stubGlobal("EventSource", FakeEventSource));
  afterEach(() => vi.unstubAllGlobals());

  it("settles a reply only after the events emitted before it", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => reply(200, "hecho", 3)),
    );
    const t = new HttpTransport("tok");
    const es = FakeEventSource.last!;
    expect(es.url).toBe("/api/events?token=tok");
    const seen: string[] = [];
    t.onEvent((name, _payload, seq) => seen.push(`${name}#${seq}`));
    es.emit("stream-start", { lastSeq: 1 });
    let result: unknown = "pendiente";
    void t.invoke("unload_model").then((r) => (result = r));
    await settle();
    expect(result).toBe("pendiente");
    es.emit("engine-status", { status: "loading" }, "2");
    await settle();
    expect(result).toBe("pendiente");
    es.emit("engine-status", { status: "unloaded" }, "3");
    await settle();
    expect(result).toBe("hecho");
    expect(seen).toEqual(["engine-status#2", "engine-status#3"]);
  });

  it("never waits for events from before the stream started", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => reply(200, [], 7)),
    );
    const t = new HttpTransport("tok");
    FakeEventSource.last!.emit("stream-start", { lastSeq: 7 });
    await expect(t.invoke("list_chats")).resolves.toEqual([]);
  });

  it("waits for the stream's start before trusting any number", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => reply(200, null, 0)),
    );
    const t = new HttpTransport("tok");
    // Sequence 0: nothing was ever emitted, nothing to wait for.
    await expect(t.invoke("get_settings")).resolves.toBeNull();
  });

  it("rejects with the command's error text and sends the token and arguments", async () => {
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => reply(400, "El chat no existe.", 0));
    vi.stubGlobal("fetch", fetchMock);
    const t = new HttpTransport("tok");
    await expect(t.invoke("get_chat_messages", { chatId: "x" })).rejects.toBe("El chat no existe.");
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/api/invoke/get_chat_messages");
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
    expect(init.body).toBe('{"chatId":"x"}');
  });

  it("a refused token closes the channel, forgets the token and says access is lost", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => reply(401, "Unauthorized", 0)),
    );
    sessionStorage.setItem("tesmira-token", "viejo");
    const lost = vi.fn();
    onAccessLost(lost);
    const t = new HttpTransport("viejo");
    const es = FakeEventSource.last!;
    await expect(t.invoke("get_settings")).rejects.toMatch(/^No se pudo contactar con Tesmira/);
    expect(lost).toHaveBeenCalledOnce();
    expect(es.readyState).toBe(FakeEventSource.CLOSED);
    expect(sessionStorage.getItem("tesmira-token")).toBeNull();
    onAccessLost(() => {});
  });

  it("drops a repeated event after a reconnection", async () => {
    vi.stubGlobal("fetch", vi.fn());
    const t = new HttpTransport("tok");
    const seen: number[] = [];
    t.onEvent((_n, _p, seq) => seen.push(seq));
    const es = FakeEventSource.last!;
    es.emit("stream-start", { lastSeq: 0 });
    es.emit("chat-stream", {}, "1");
    es.emit("stream-start", { lastSeq: 0 });
    es.emit("chat-stream", {}, "1");
    es.emit("chat-stream", {}, "2");
    expect(seen).toEqual([1, 2]);
  });
});

describe("takeToken", () => {
  it("takes the token from the address, keeps it and clears the address", () => {
    window.history.replaceState(null, "", "/#token=abc123");
    sessionStorage.clear();
    expect(takeToken()).toBe("abc123");
    expect(window.location.hash).toBe("");
    expect(sessionStorage.getItem("tesmira-token")).toBe("abc123");
    // A reload has no token in the address any more.
    expect(takeToken()).toBe("abc123");
  });
});

describe("tokenAccepted", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["accepted", async () => new Response("true"), true],
    ["refused", async () => new Response("false"), false],
    // Only the check's own "false" refuses: otherwise the page starts and its errors say more.
    ["an answer that is not the check's", async () => new Response("No encontrado", { status: 404 }), true],
    [
      "unreachable",
      async () => {
        throw new TypeError("Failed to fetch");
      },
      true,
    ],
  ])("%s", async (_name, answer, accepted) => {
    const fetchMock = vi.fn(answer);
    vi.stubGlobal("fetch", fetchMock);
    await expect(tokenAccepted("tok")).resolves.toBe(accepted);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/token");
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });
});
