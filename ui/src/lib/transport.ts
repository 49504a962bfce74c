// The page's one way to the back end, chosen once at start: the desktop window's bridge when
// it exists, otherwise browser mode's HTTP channel (docs/page-transport.md).

export type EventListener = (name: string, payload: unknown, seq: number) => void;

export interface Transport {
  // Resolves with the command's result; rejects with its error text (a string).
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  onEvent(listener: EventListener): () => void;
}

interface DesktopBridge {
  invoke(command: string, args?: object): Promise<unknown>;
  onEvent(listener: EventListener): () => void;
}

declare global {
  interface Window {
    __TESMIRA_DESKTOP__?: DesktopBridge;
  }
}

export const EVENT_NAMES = [
  "download-progress",
  "engine-status",
  "chat-stream",
  "chat-title-updated",
  "import-progress",
  "models-folder-changed",
  "store-damaged",
] as const;
// The stream's first message: the number of the last event before it connected.
export const STREAM_START_EVENT = "stream-start";
const TOKEN_KEY = "tesmira-token";
const UNREACHABLE = "No se pudo contactar con Tesmira.";

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function desktopTransport(bridge: DesktopBridge): Transport {
  return {
    async invoke(command, args) {
      try {
        return await bridge.invoke(command, args ?? {});
      } catch (e) {
        throw errorText(e);
      }
    },
    onEvent: (listener) => bridge.onEvent(listener),
  };
}

// Reads the token from the address once, keeps it for reloads and takes it out of the
// address bar so it stays neither in the history nor on the screen.
export function takeToken(
  loc: Location = window.location,
  storage: Storage | null = safeSessionStorage(),
): string {
  const match = /(?:^#|&)token=([^&]*)/.exec(loc.hash);
  if (match) {
    const token = decodeURIComponent(match[1]);
    try {
      storage?.setItem(TOKEN_KEY, token);
    } catch {
      // A page without storage still works until it is reloaded.
    }
    window.history.replaceState(window.history.state, "", loc.pathname + loc.search);
    return token;
  }
  try {
    return storage?.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

// Whether this Tesmira accepts the token: a tab opened before a restart holds an old one.
// Asked with a request that succeeds either way, as a refused one is a console error. Only
// the check's own "false" refuses; unreachable or any other answer lets the page start,
// and its own error then says what is wrong.
export async function tokenAccepted(token: string, base = ""): Promise<boolean> {
  try {
    const response = await fetch(`${base}/api/token`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}` },
    });
    return (await response.text()).trim() !== "false";
  } catch {
    return true;
  }
}

// Called once the channel has found its token refused (Tesmira restarted under the tab).
let accessLost: () => void = () => {};
export function onAccessLost(listener: () => void) {
  accessLost = listener;
}

function forgetToken(storage: Storage | null = safeSessionStorage()) {
  try {
    storage?.removeItem(TOKEN_KEY);
  } catch {
    // nothing kept
  }
}

let heldToken: string | null = null;

// Browser mode's access, decided before the page starts: a token from the address or this
// tab's storage that this Tesmira accepts. The desktop window needs none.
export async function hasAccess(): Promise<boolean> {
  if (typeof window !== "undefined" && window.__TESMIRA_DESKTOP__) return true;
  heldToken ??= takeToken();
  if (heldToken === "") return false;
  if (await tokenAccepted(heldToken)) return true;
  forgetToken();
  return false;
}

function safeSessionStorage(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

// Browser mode. A reply carries X-Tesmira-Event-Seq, the last event emitted before it was
// produced; the call settles only once that event has been handled, so a reply never
// overtakes the events before it. The stream's first message says up to which event
// nothing will arrive, so a call answered at or below that number never waits.
export class HttpTransport implements Transport {
  private handled = 0;
  private waiters: { seq: number; resolve: () => void }[] = [];
  private listeners = new Set<EventListener>();
  private source: EventSource | null = null;
  private retryMs = 500;

  constructor(
    private readonly token: string,
    private readonly base = "",
  ) {
    this.connect(null);
  }

  private connect(after: number | null) {
    let url = `${this.base}/api/events?token=${encodeURIComponent(this.token)}`;
    if (after !== null) url += `&lastEventId=${after}`;
    const source = new EventSource(url);
    this.source = source;
    source.addEventListener(STREAM_START_EVENT, (e) => {
      this.retryMs = 500;
      const data = JSON.parse((e as MessageEvent<string>).data) as { lastSeq: number };
      this.advance(data.lastSeq);
    });
    for (const name of EVENT_NAMES) {
      source.addEventListener(name, (e) => {
        const message = e as MessageEvent<string>;
        const seq = Number(message.lastEventId);
        if (seq <= this.handled) return;
        let payload: unknown;
        try {
          payload = JSON.parse(message.data);
        } catch {
          payload = null;
        }
        for (const listener of [...this.listeners]) listener(name, payload, seq);
        this.advance(seq);
      });
    }
    source.onerror = () => {
      // The browser retries by itself (sending Last-Event-ID) unless the answer was not a
      // stream (a refused token among others); then a new connection continues after the
      // last handled event, once the token is known to be still good.
      if (source.readyState !== EventSource.CLOSED) return;
      source.close();
      if (this.source !== source) return;
      const delay = this.retryMs;
      this.retryMs = Math.min(this.retryMs * 2, 8000);
      window.setTimeout(() => {
        if (this.source !== source) return;
        void tokenAccepted(this.token, this.base).then((accepted) => {
          if (this.source !== source) return;
          if (accepted) this.connect(this.handled);
          else this.lose();
        });
      }, delay);
    };
  }

  private advance(seq: number) {
    if (seq <= this.handled) return;
    this.handled = seq;
    const ready = this.waiters.filter((w) => w.seq <= seq);
    this.waiters = this.waiters.filter((w) => w.seq > seq);
    for (const w of ready) w.resolve();
  }

  private reached(seq: number): Promise<void> {
    if (seq <= this.handled) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ seq, resolve }));
  }

  async invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    let response: Response;
    try {
      response = await fetch(`${this.base}/api/invoke/${encodeURIComponent(command)}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${this.token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
    } catch {
      throw UNREACHABLE;
    }
    let body: unknown = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (response.status === 401) {
      this.lose();
      throw `${UNREACHABLE} (HTTP 401)`;
    }
    const seq = Number(response.headers.get("X-Tesmira-Event-Seq") ?? "0");
    if (Number.isFinite(seq)) await this.reached(seq);
    if (response.ok) return body;
    throw typeof body === "string" ? body : `${UNREACHABLE} (HTTP ${response.status})`;
  }

  // The address of an export's download (`query`: its parameters), behind the token.
  exportUrl(query: Record<string, string>): string {
    const params = new URLSearchParams({ token: this.token, ...query });
    return `${this.base}/api/export?${params.toString()}`;
  }

  // Sends a file to import on its own path (the browser reads it from disk as it goes, so
  // the page never holds it); resolves with the upload's id for import_chats, rejects with
  // the error text.
  upload(file: Blob, onProgress: (sent: number, total: number) => void): Promise<string> {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open("POST", `${this.base}/api/upload`);
      xhr.setRequestHeader("Authorization", `Bearer ${this.token}`);
      xhr.setRequestHeader("Content-Type", "application/octet-stream");
      xhr.upload.onprogress = (e) => onProgress(e.loaded, e.total);
      xhr.onerror = () => reject(UNREACHABLE);
      xhr.onload = () => {
        let body: unknown = null;
        try {
          body = JSON.parse(xhr.responseText);
        } catch {
          body = null;
        }
        if (xhr.status === 200 && body && typeof (body as { uploadId?: unknown }).uploadId === "string")
          resolve((body as { uploadId: string }).uploadId);
        else reject(typeof body === "string" ? body : `${UNREACHABLE} (HTTP ${xhr.status})`);
      };
      xhr.send(file);
    });
  }

  onEvent(listener: EventListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  close() {
    this.source?.close();
    this.source = null;
  }

  private lose() {
    this.close();
    forgetToken();
    accessLost();
  }
}

let current: Transport | null = null;

export function transport(): Transport {
  if (!current) {
    const bridge = typeof window !== "undefined" ? window.__TESMIRA_DESKTOP__ : undefined;
    current = bridge ? desktopTransport(bridge) : new HttpTransport((heldToken ??= takeToken()));
  }
  return current;
}

// Tests put a double in place of the real channel.
export function setTransport(t: Transport | null) {
  current = t;
}
