import { defineConfig } from "vitest/config";

// One document, one module script and one style sheet: the shell embeds exactly these three.
export default defineConfig({
  base: "/",
  publicDir: false,
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    environment: "happy-dom",
    include: ["test/**/*.test.ts"],
  },
});
