import { vi } from "vitest";
import { createCtx } from "../src/app";
import type { NativeBridge } from "../src/bridge";
import type { Ctx, Env } from "../src/state";

export interface Timer {
  fn: () => void;
  ms: number;
}

export interface TestCtx extends Ctx {
  timers: Timer[];
  renders: number;
  /** Runs the timers queued so far, in order. */
  runTimers(): void;
}

export function makeCtx(env: Partial<Env> = {}): TestCtx {
  const root = document.createElement("main");
  document.body.replaceChildren(root);
  const timers: Timer[] = [];
  const base: Env = {
    canPoll: () => true,
    now: () => 1_700_000_000_000,
    later: (fn, ms) => void timers.push({ fn, ms }),
    copy: () => Promise.resolve(),
    windows: false,
    ...env,
  };
  const ctx = createCtx(root, base) as TestCtx;
  const render = ctx.render;
  ctx.timers = timers;
  ctx.renders = 0;
  ctx.render = () => {
    ctx.renders++;
    render();
  };
  ctx.runTimers = () => {
    for (const t of timers.splice(0)) t.fn();
  };
  return ctx;
}

/** Lets every pending promise chain run to its end. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
}

export type Answer = { status?: number; body?: unknown; raw?: string; headers?: Record<string, string> } | Error;

/** What the shell's relay answers when nothing listens on the agent port. */
export const UNREACHABLE: Answer = { status: 502, raw: "The local agent could not be reached", headers: { "X-Norvanta-Relay": "unreachable" } };

export interface FetchCall {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string | undefined;
}

/** A fake agent: answers by "METHOD /path"; a function answer may vary per call. */
export function fakeAgent(routes: Record<string, Answer | (() => Answer)>) {
  const calls: FetchCall[] = [];
  const fetch = vi.fn(async (url: string, init: RequestInit = {}) => {
    const path = url.replace(/^\/agent/, "");
    const method = init.method ?? "GET";
    calls.push({ method, path, headers: { ...(init.headers as Record<string, string>) }, body: init.body as string | undefined });
    const route = routes[`${method} ${path}`];
    const answer = typeof route === "function" ? route() : route;
    if (!answer) throw new TypeError("Load failed");
    if (answer instanceof Error) throw answer;
    const text = answer.raw ?? JSON.stringify(answer.body ?? null);
    return new Response(text, { status: answer.status ?? 200, headers: answer.headers });
  });
  vi.stubGlobal("fetch", fetch);
  return { calls, fetch, paths: () => calls.map((c) => `${c.method} ${c.path}`) };
}

export interface BridgeCall {
  name: string;
  args: Record<string, unknown>;
}

/** A fake shell: each command answers with a value, or rejects with the text of an Error. */
export function fakeBridge(answers: Record<string, unknown | ((args: Record<string, unknown>) => unknown)>) {
  const calls: BridgeCall[] = [];
  const channels = new Map<number, (event: unknown) => void>();
  const bridge: NativeBridge = {
    invoke: async (name, args = {}) => {
      const a = args as Record<string, unknown>;
      calls.push({ name, args: a });
      // The automatic check answers as a check does, wrapped as the shell wraps it, unless a
      // test gives it an answer of its own.
      const wrapped = name === "updater.automatic_check" && !(name in answers) && "updater.check" in answers;
      const key = wrapped ? "updater.check" : name;
      if (!(key in answers)) throw `unknown command ${name}`;
      const answer = answers[key];
      const value = typeof answer === "function" ? await (answer as (x: Record<string, unknown>) => unknown)(a) : answer;
      if (value instanceof Error) throw value.message;
      return wrapped ? { update: value ?? null } : value;
    },
    channel: (callback) => {
      const id = channels.size + 1;
      channels.set(id, callback);
      return id;
    },
  };
  window.__NORVANTA__ = bridge;
  return { calls, channels, names: () => calls.map((c) => c.name) };
}

export const text = (ctx: Ctx) => ctx.root.textContent ?? "";
