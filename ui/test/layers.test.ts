// The page's modules form layers: api and bridge, then state, then views, then render, then poll
// and events. No module imports itself back through others.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "../src");

function modules(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? modules(join(dir, e.name)) : e.name.endsWith(".ts") ? [join(dir, e.name)] : [],
  );
}

/** Module -> the modules it imports at run time (type-only imports leave no edge). */
function graph(): Map<string, string[]> {
  const edges = new Map<string, string[]>();
  for (const file of modules(SRC)) {
    const text = readFileSync(file, "utf8");
    const targets = [...text.matchAll(/^(?:import|export)\s+(?!type\b)[^"';]*?from\s+"(\.[^"]+)"/gm)].map((m) =>
      relative(SRC, resolve(dirname(file), m[1]! + ".ts")),
    );
    edges.set(relative(SRC, file), targets);
  }
  return edges;
}

describe("module layers", () => {
  it("no import circle", () => {
    const edges = graph();
    const circles: string[] = [];
    const state = new Map<string, "open" | "done">();
    const walk = (node: string, path: string[]) => {
      if (state.get(node) === "done") return;
      if (state.get(node) === "open") {
        circles.push([...path.slice(path.indexOf(node)), node].join(" -> "));
        return;
      }
      state.set(node, "open");
      for (const next of edges.get(node) ?? []) walk(next, [...path, node]);
      state.set(node, "done");
    };
    for (const node of edges.keys()) walk(node, []);
    expect(circles).toEqual([]);
  });

  it.each([
    ["views", /^views\//, ["poll.ts", "render.ts", "events.ts", "app.ts", "main.ts"]],
    ["render", /^render\.ts$/, ["poll.ts", "events.ts", "app.ts", "main.ts"]],
    ["state", /^(state|agent|desktop)\.ts$/, ["poll.ts", "render.ts", "events.ts", "app.ts", "views/"]],
  ])("%s imports nothing above it", (_name, which, above) => {
    for (const [node, targets] of graph()) {
      if (!which.test(node)) continue;
      expect(targets.filter((t) => above.some((a) => t === a || (a.endsWith("/") && t.startsWith(a))))).toEqual([]);
    }
  });
});
