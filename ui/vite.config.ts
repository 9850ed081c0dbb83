import { defineConfig } from "vitest/config";

// One document, one module script and one style sheet: the shell embeds exactly these three.
export default defineConfig({
  base: "/",
  publicDir: false,
  build: {
    target: "es2022",
    // The engines the page runs in (WebKitGTK 2.44 and later, current WebView2) take unprefixed
    // masks, so the minifier adds no -webkit- copies.
    cssTarget: ["safari17.4", "chrome120"],
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // Terser packs the script smaller than the default minifier (about 300 Brotli bytes here).
    minify: "terser",
    terserOptions: { ecma: 2020, module: true, compress: { passes: 3, unsafe_arrows: true }, format: { comments: false } },
  },
  test: {
    environment: "happy-dom",
    // The icon tests read the style sheet's text.
    css: { include: [/style\.css/] },
    include: ["test/**/*.test.ts"],
  },
});
