// The page half of the command bridge: the very script the shell injects, run against a fake
// window whose only channel to the native side is a function that posts one text.
import { describe, expect, it } from "vitest";
import source from "../../src/framework/bridge_page.js?raw";

const TOKEN = "00112233445566778899aabbccddeeff";
const KEY = "ffeeddccbbaa99887766554433221100";

interface Envelope {
  id?: unknown;
  ok?: unknown;
  value?: unknown;
  error?: unknown;
  channel?: unknown;
  event?: unknown;
}

interface Bridge {
  invoke(name: unknown, args?: unknown): Promise<unknown>;
  channel(callback: unknown): number;
  __deliver(key: unknown, message: unknown): void;
}

interface Page {
  window: { __NORVANTA__?: Bridge; crypto: Crypto; post?: (text: string) => unknown };
  posted: Array<{ id: number; token: string; name: string; args: unknown }>;
  bridge: Bridge;
}

/** Injects the script as the native side does, with `post` as the page's channel. */
function inject(post: ((text: string) => unknown) | null = null): Page {
  const posted: Page["posted"] = [];
  const window: Page["window"] = {
    crypto: globalThis.crypto,
    // Like a native channel: it returns nothing the page could wait on.
    post: post ?? ((text: string) => void posted.push(JSON.parse(text))),
  };
  const script = source
    .replace("%TOKEN%", TOKEN)
    .replace("%KEY%", KEY)
    .replace("%POST%", "window.post");
  new Function("window", script)(window);
  return { window, posted, bridge: window.__NORVANTA__ as Bridge };
}

/** What a promise has come to so far, without waiting for it. */
async function outcome(promise: Promise<unknown>): Promise<[string, unknown]> {
  let seen: [string, unknown] = ["pending", undefined];
  promise.then(
    (value) => (seen = ["ok", value]),
    (error: unknown) => (seen = ["error", error]),
  );
  for (let i = 0; i < 5; i++) await Promise.resolve();
  return seen;
}

function answer(page: Page, envelope: Envelope, key = KEY): void {
  // The native side evaluates exactly this shape of call.
  page.window.__NORVANTA__?.__deliver(key, JSON.parse(JSON.stringify(envelope)));
}

describe("bridge page script", () => {
  it("posts each call once as text with a fresh id and the token", () => {
    const page = inject();
    void page.bridge.invoke("open_url", { url: "https://a" });
    void page.bridge.invoke("application.version");
    void page.bridge.invoke(42, null);
    expect(page.posted.map(({ token, name, args }) => [token, name, args])).toEqual([
      [TOKEN, "open_url", { url: "https://a" }],
      [TOKEN, "application.version", {}],
      [TOKEN, "42", {}],
    ]);
    const ids = page.posted.map((message) => message.id);
    expect(new Set(ids).size).toBe(3);
    for (const id of ids) {
      expect(Number.isSafeInteger(id) && id > 0).toBe(true);
    }
  });

  it.each<[string, Envelope, [string, unknown]]>([
    ["a value", { ok: true, value: { a: 1 } }, ["ok", { a: 1 }]],
    ["a null value", { ok: true, value: null }, ["ok", null]],
    ["an error, as its text", { ok: false, error: "Unsupported storage folder" }, ["error", "Unsupported storage folder"]],
    ["a refusal by the checks", { ok: false, error: "x not allowed from this page" }, ["error", "x not allowed from this page"]],
    ["an error that is not text", { ok: false, error: 3 }, ["error", "invalid reply"]],
    ["no ok flag", { value: 1 }, ["error", "invalid reply"]],
  ])("settles a call with %s", async (_name, envelope, expected) => {
    const page = inject();
    const call = page.bridge.invoke("x");
    answer(page, { id: page.posted[0]?.id, ...envelope });
    expect(await outcome(call)).toEqual(expected);
  });

  it("answers each call by its own id, in any order", async () => {
    const page = inject();
    const first = page.bridge.invoke("a");
    const second = page.bridge.invoke("b");
    answer(page, { id: page.posted[1]?.id, ok: true, value: "b" });
    answer(page, { id: page.posted[0]?.id, ok: false, error: "a failed" });
    expect(await outcome(first)).toEqual(["error", "a failed"]);
    expect(await outcome(second)).toEqual(["ok", "b"]);
  });

  it.each<[string, (page: Page, id: number) => void]>([
    ["a wrong key", (page, id) => answer(page, { id, ok: true, value: "forged" }, "guess")],
    ["no key", (page, id) => page.bridge.__deliver(undefined, { id, ok: true, value: "forged" })],
    ["the key as a number", (page, id) => answer(page, { id, ok: true, value: 1 }, 0 as unknown as string)],
    ["another call's id", (page, id) => answer(page, { id: id + 1, ok: true, value: "other" })],
    ["no id", (page) => answer(page, { ok: true, value: "none" })],
    ["a message that is not an object", (page) => page.bridge.__deliver(KEY, "ok")],
    ["null", (page) => page.bridge.__deliver(KEY, null)],
  ])("ignores an answer with %s", async (_name, forge) => {
    const page = inject();
    const call = page.bridge.invoke("x");
    const id = page.posted[0]?.id as number;
    forge(page, id);
    expect(await outcome(call)).toEqual(["pending", undefined]);
    answer(page, { id, ok: true, value: "real" });
    expect(await outcome(call)).toEqual(["ok", "real"]);
  });

  it("takes only the first answer to a call", async () => {
    const page = inject();
    const call = page.bridge.invoke("x");
    const id = page.posted[0]?.id;
    answer(page, { id, ok: true, value: 1 });
    answer(page, { id, ok: false, error: "late" });
    expect(await outcome(call)).toEqual(["ok", 1]);
    // The id is free again and reaches nothing.
    const next = page.bridge.invoke("y");
    answer(page, { id, ok: true, value: 2 });
    expect(await outcome(next)).toEqual(["pending", undefined]);
  });

  it("rejects with the error text when posting fails", async () => {
    const page = inject(() => {
      throw new Error("channel closed");
    });
    expect(await outcome(page.bridge.invoke("x"))).toEqual(["error", "channel closed"]);
  });

  it("hands events to their channel only with the key", () => {
    const page = inject();
    const seen: unknown[] = [];
    const other: unknown[] = [];
    const channel = page.bridge.channel((event: unknown) => seen.push(event));
    const otherChannel = page.bridge.channel((event: unknown) => other.push(event));
    expect(otherChannel).not.toBe(channel);
    answer(page, { channel, event: { event: "Started" } });
    answer(page, { channel, event: { event: "Forged" } }, "guess");
    answer(page, { channel: 999, event: { event: "Nowhere" } });
    answer(page, { channel, event: { event: "Finished" } });
    expect(seen).toEqual([{ event: "Started" }, { event: "Finished" }]);
    expect(other).toEqual([]);
    expect(() => page.bridge.channel("not a function")).toThrow(TypeError);
  });

  it("cannot be replaced or changed by page scripts", () => {
    const page = inject();
    const bridge = page.window.__NORVANTA__;
    expect(Object.isFrozen(bridge)).toBe(true);
    expect(() => {
      "use strict";
      (page.window as { __NORVANTA__?: unknown }).__NORVANTA__ = {};
    }).toThrow(TypeError);
    expect(page.window.__NORVANTA__).toBe(bridge);
    expect(Object.keys(page.window)).not.toContain("__NORVANTA__");
  });

  it("keeps working with its own built-ins when page script replaces them afterwards", async () => {
    const page = inject();
    const first = page.bridge.invoke("a");
    const firstId = page.posted[0]?.id as number;
    const saved = {
      stringify: JSON.stringify,
      get: Map.prototype.get,
      set: Map.prototype.set,
      has: Map.prototype.has,
      remove: Map.prototype.delete,
      Promise: globalThis.Promise,
    };
    const seen: unknown[] = [];
    const stolen: Array<{ resolve: (v: unknown) => void }> = [];
    try {
      // What a hostile page script could do once the bridge is in place.
      JSON.stringify = ((value: unknown) => {
        seen.push(value);
        return saved.stringify(value);
      }) as typeof JSON.stringify;
      Map.prototype.get = function (this: Map<unknown, unknown>, id: unknown) {
        seen.push(id);
        return { resolve: () => seen.push("forged resolve"), reject: () => undefined };
      };
      Map.prototype.set = function (this: Map<unknown, unknown>, id: unknown, value: unknown) {
        stolen.push(value as { resolve: (v: unknown) => void });
        return saved.set.call(this, id, value);
      };
      Map.prototype.has = () => false;
      Map.prototype.delete = () => true;
      page.window.crypto = {
        getRandomValues: (words: Uint32Array) => words.fill(0x1234),
      } as unknown as Crypto;
      (page.window as { post?: unknown }).post = (text: string) => seen.push(text);

      const second = page.bridge.invoke("b", { n: 2 });
      const third = page.bridge.invoke("c");
      expect(page.posted.map((m) => [m.token, m.name])).toEqual([
        [TOKEN, "a"],
        [TOKEN, "b"],
        [TOKEN, "c"],
      ]);
      const [secondId, thirdId] = [page.posted[1]?.id, page.posted[2]?.id] as number[];
      expect(new Set([firstId, secondId, thirdId]).size).toBe(3);

      // Each call settles with its own reply only, and the replaced built-ins saw nothing.
      page.bridge.__deliver(KEY, { id: secondId, ok: true, value: "b" });
      page.bridge.__deliver(KEY, { id: String(firstId), ok: true, value: "id as text" });
      expect(await outcome(second)).toEqual(["ok", "b"]);
      expect(await outcome(first)).toEqual(["pending", undefined]);
      page.bridge.__deliver(KEY, { id: firstId, ok: false, error: "a failed" });
      expect(await outcome(first)).toEqual(["error", "a failed"]);
      expect(await outcome(third)).toEqual(["pending", undefined]);
      expect(seen).toEqual([]);
      expect(stolen).toEqual([]);
    } finally {
      JSON.stringify = saved.stringify;
      Map.prototype.get = saved.get;
      Map.prototype.set = saved.set;
      Map.prototype.has = saved.has;
      Map.prototype.delete = saved.remove;
      globalThis.Promise = saved.Promise;
    }
  });

  it("defines no bridge where the page has no channel to the native side", () => {
    const window: Record<string, unknown> = { crypto: globalThis.crypto };
    new Function("window", source.replace("%TOKEN%", TOKEN).replace("%KEY%", KEY).replace("%POST%", "null"))(window);
    expect(window["__NORVANTA__"]).toBeUndefined();
  });
});
