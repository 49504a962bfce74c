// The official openai client, and requests no client would send, against the real app.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { utimesSync } from "node:fs";
import { connect, createServer } from "node:net";
import { join } from "node:path";
import OpenAI from "openai";
import { enableApi, freePort, modelFile, startApp } from "./app.mjs";

let app;
let api;
let client;

before(async () => {
  app = await startApp();
  api = await enableApi(app);
  client = new OpenAI({ baseURL: api.address, apiKey: api.key, maxRetries: 0 });
});
after(async () => app?.stop());

const ask = (extra = {}) => ({
  model: modelFile,
  messages: [{ role: "user", content: "Once upon a time" }],
  max_tokens: 16,
  ...extra,
});

// One HTTP exchange on a plain socket: the head, then `bodyBytes` of body (and no more, the
// connection kept open), and what the server answered.
function rawExchange(port, head, bodyBytes) {
  return new Promise((ok, fail) => {
    const socket = connect(port, "127.0.0.1");
    let answer = "";
    let sent = 0;
    const block = Buffer.alloc(1 << 20, 0x61);
    const pump = () => {
      while (sent < bodyBytes && !socket.destroyed) {
        sent += block.length;
        if (!socket.write(block)) return socket.once("drain", pump);
      }
    };
    socket.on("connect", () => {
      socket.write(head);
      pump();
    });
    socket.on("data", (b) => {
      answer += b;
      if (answer.includes("\r\n\r\n") && /Content-Length: (\d+)/i.test(answer)) {
        const length = Number(/Content-Length: (\d+)/i.exec(answer)[1]);
        if (answer.length >= answer.indexOf("\r\n\r\n") + 4 + length) {
          socket.destroy();
          ok({ answer });
        }
      }
    });
    socket.on("error", (e) => (answer ? ok({ answer }) : fail(e)));
    // The length counts bytes, `answer` characters: a Spanish answer is whole at the close.
    socket.on("close", () => ok({ answer }));
  });
}

describe("the openai client", () => {
  test("lists the library's models, each created when its file was written", async () => {
    const written = 1714953600; // 2024-05-06
    utimesSync(join(app.dir, "models", modelFile), written, written);
    const models = [];
    for await (const m of client.models.list()) models.push({ id: m.id, created: m.created });
    assert.deepEqual(models, [{ id: modelFile, created: written }]);
    assert.equal((await client.models.retrieve(modelFile)).created, written);
  });

  test("gets a reply with its usage", async () => {
    const r = await client.chat.completions.create(ask());
    // The model as it was asked for, not llama-server's path to its file.
    assert.equal(r.model, modelFile);
    assert.equal(r.choices[0].message.role, "assistant");
    assert.ok(r.choices[0].message.content.length > 0);
    assert.ok(r.usage.completion_tokens > 0 && r.usage.completion_tokens <= 16);
    assert.equal(r.usage.total_tokens, r.usage.prompt_tokens + r.usage.completion_tokens);
  });

  test("gets a streamed reply that ends", async () => {
    const stream = await client.chat.completions.create(ask({ stream: true, stream_options: { include_usage: true } }));
    let text = "";
    let usage;
    const named = new Set();
    for await (const chunk of stream) {
      named.add(chunk.model);
      text += chunk.choices[0]?.delta?.content ?? "";
      usage ??= chunk.usage ?? undefined;
    }
    assert.ok(text.length > 0);
    assert.ok(usage?.completion_tokens > 0);
    assert.deepEqual([...named], [modelFile]);
    // Nothing was stored as a chat.
    assert.deepEqual((await app.invoke("list_chats")).body, []);
  });

  test("other fields reach llama-server unchanged", async () => {
    const r = await client.chat.completions.create(ask({ max_tokens: 3, temperature: 0, seed: 7, stop: ["zzz"] }));
    assert.equal(r.usage.completion_tokens, 3);
    assert.equal(r.choices[0].finish_reason, "length");
  });

  const refusals = [
    { name: "a wrong key", key: "tsm-wrong", body: ask(), status: 401, code: "invalid_api_key" },
    { name: "an unknown model", body: ask({ model: "no-such-model" }), status: 404, code: "model_not_found" },
    { name: "no messages", body: ask({ messages: [] }), status: 400 },
  ];
  for (const c of refusals)
    test(`gets a clean error for ${c.name}`, async () => {
      const other = new OpenAI({ baseURL: api.address, apiKey: c.key ?? api.key, maxRetries: 0 });
      await assert.rejects(other.chat.completions.create(c.body), (e) => {
        assert.equal(e.status, c.status);
        assert.equal(typeof e.error.message, "string");
        if (c.code) assert.equal(e.code, c.code);
        return true;
      });
    });
});

describe("requests no client would send", () => {
  test("a wrong key with a 100 MB body is refused before the body is read", async () => {
    const port = new URL(api.address).port;
    const size = 100 * 1024 * 1024;
    const head =
      `POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer tsm-wrong\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${size}\r\n\r\n`;
    // Only the first MiB of the announced 100 MB is ever sent: a server that read the body
    // before looking at the key would still be waiting for the rest.
    const { answer } = await rawExchange(port, head, 1 << 20);
    assert.match(answer, /^HTTP\/1\.1 401/);
    assert.match(answer, /"code":"invalid_api_key"/);
  });

  test("bodies that never arrive whole hold no worker; a completion cut short is a clean 400", async () => {
    const port = new URL(api.address).port;
    const head = (line) =>
      `${line} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${api.key}\r\n` +
      `Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"model":`;
    // More than the workers for quick requests: a gate that gave a worker to a body still to
    // come would leave none for the list.
    let cut = 0;
    const slow = Array.from({ length: 40 }, (_, i) =>
      rawExchange(port, head(i % 2 ? "GET /v1/models" : "POST /v1/chat/completions"), 0).then((r) => {
        cut++;
        return { ...r, get: i % 2 === 1 };
      }),
    );
    await new Promise((r) => setTimeout(r, 200));
    const listed = await client.models.list();
    assert.ok(listed.data.length > 0);
    assert.equal(cut, 0, "a body was cut before the list was answered");
    // The list ignores a body; a completion's, cut short, is a bad request.
    for (const { answer, get } of await Promise.all(slow))
      assert.match(answer, get ? /^HTTP\/1\.1 200/ : /^HTTP\/1\.1 400/);
  });

  test("no answer carries CORS headers, the preflight included", async () => {
    const port = new URL(api.address).port;
    for (const [method, auth] of [
      ["OPTIONS", ""],
      ["GET", `Authorization: Bearer ${api.key}\r\n`],
    ]) {
      const head =
        `${method} /v1/models HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://evil.example\r\n` +
        `Access-Control-Request-Method: POST\r\n${auth}Content-Length: 0\r\n\r\n`;
      const { answer } = await rawExchange(port, head, 0);
      assert.doesNotMatch(answer, /access-control-/i, `${method}: ${answer}`);
    }
  });

  test("a request that ends early leaves the model free for the next one", async () => {
    const stream = await client.chat.completions.create(ask({ stream: true, max_tokens: 100000 }));
    let pieces = 0;
    for await (const chunk of stream)
      if (chunk.choices[0]?.delta?.content && ++pieces === 3) {
        stream.controller.abort();
        break;
      }
    assert.equal(pieces, 3);
    // The turn is given back once llama-server has stopped.
    for (let i = 0; i < 200; i++) {
      const s = (await app.invoke("get_engine_status")).body;
      if (s.status === "ready" && !s.servingOtherApp) break;
      await new Promise((r) => setTimeout(r, 10));
    }
    const s = (await app.invoke("get_engine_status")).body;
    assert.equal(s.status, "ready");
    assert.equal(s.servingOtherApp, false);
    const r = await client.chat.completions.create(ask({ max_tokens: 2 }));
    assert.equal(r.usage.completion_tokens, 2);
  });

  test("a page turn and a request at the same moment both end correctly", async () => {
    const chat = (await app.invoke("create_chat")).body.id;
    const [page, other] = await Promise.allSettled([
      app.invoke("send_chat_message", { chatId: chat, content: "Once upon a time", modelId: `local:${modelFile}` }),
      client.chat.completions.create(ask({ stream: true, max_tokens: 64 })).then(async (stream) => {
        let text = "";
        for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
        return text;
      }),
    ]);
    // One of them had the model; the other was told plainly that it was busy.
    const pageOk = page.value.status === 200;
    const otherOk = other.status === "fulfilled";
    assert.ok(pageOk || otherOk, "neither got the model");
    if (!pageOk) assert.match(page.value.body, /otra aplicación/);
    if (!otherOk) {
      assert.equal(other.reason.status, 503);
      assert.ok(Number(other.reason.headers.get("retry-after")) > 0);
    }
    if (pageOk) {
      // The stored reply is the page's own: the chat holds exactly its two messages.
      const stored = (await app.invoke("get_chat_messages", { chatId: chat })).body;
      assert.deepEqual(stored.map((m) => m.role), ["user", "assistant"]);
      assert.equal(stored[1].content, page.value.body.assistantMessage.content);
    }
    // Both can go again afterwards.
    assert.equal((await client.chat.completions.create(ask({ max_tokens: 2 }))).usage.completion_tokens, 2);
    // (A new chat: the first reply may have filled the test's small context.)
    const next = (await app.invoke("create_chat")).body.id;
    const again = await app.invoke("send_chat_message", { chatId: next, content: "And then", modelId: `local:${modelFile}` });
    assert.equal(again.status, 200, JSON.stringify(again.body));
  });
});

describe("the switch", () => {
  // Held by another program, and by the app's own page server (whose library would share a
  // port with a second listener that asked for it the same way).
  const holders = [
    ["another program", async () => {
      const taken = createServer();
      const port = await freePort();
      await new Promise((ok) => taken.listen(port, "127.0.0.1", ok));
      return { port, release: () => taken.close() };
    }],
    ["the app's page server", async () => ({ port: app.port, release: () => {} })],
  ];
  for (const [holder, hold] of holders)
    test(`a port already taken by ${holder} gives a Spanish error and the switch stays off`, async () => {
      const { port, release } = await hold();
      try {
        const r = await app.invoke("set_api_server", { enabled: true, port });
        assert.equal(r.status, 400);
        assert.match(r.body, /puerto .* lo usa otro programa/);
        assert.equal((await app.invoke("get_api_server")).body.enabled, false);
      } finally {
        release();
      }
    });

  test("a new key shuts out the old one at once", async () => {
    api = await enableApi(app);
    const before = api.key;
    const fresh = (await app.invoke("regenerate_api_server_key")).body;
    assert.notEqual(fresh.key, before);
    const old = new OpenAI({ baseURL: fresh.address, apiKey: before, maxRetries: 0 });
    await assert.rejects(old.models.list(), (e) => e.status === 401);
    const current = new OpenAI({ baseURL: fresh.address, apiKey: fresh.key, maxRetries: 0 });
    assert.equal((await current.models.list()).data.length, 1);
  });

  test("off means nothing listens", async () => {
    const s = (await app.invoke("set_api_server", { enabled: false })).body;
    await assert.rejects(
      new Promise((ok, fail) => connect(s.port, "127.0.0.1").once("connect", ok).once("error", fail)),
      /ECONNREFUSED/,
    );
  });
});
