import { defineConfig } from "vitest/config";

// Names of the page's state, page variables and context that the minifier may shorten.
const PAGE_ONLY_NAMES = [
  "refreshing", "agentDown", "restartMessage", "configError", "configLoading", "configSaving",
  "configMessage", "restartPending", "restarting", "jobsLoading", "jobsError", "jobsUpdatedAt",
  "printersLoading", "printersError", "printersUpdatedAt", "logsLoading", "logsError", "logCopied",
  "copied", "updateChecking", "updateInstalling", "updateMode", "updateMessage", "appVersion",
  "availableAppVersion", "lastUpdateCheckAt", "maintenanceRunning", "maintenanceMessage",
  "cleanConfirming", "actionErrors", "brokenPreviews", "selectedJobIds", "jobsDeleting",
  "jobsDeleteConfirming", "pendingUpdate", "pollInFlight", "lastViewRefreshAt", "dragState",
  "canPoll", "statusClass", "tenant",
];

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
    terserOptions: {
      ecma: 2020,
      module: true,
      compress: { passes: 3, unsafe_arrows: true },
      // Only the page's own state and context names, listed one by one: none comes from the
      // agent's answers, the shell's bridge or the DOM.
      mangle: { properties: { regex: new RegExp(`^(${PAGE_ONLY_NAMES.join("|")})$`) } },
      format: { comments: false },
    },
  },
  test: {
    environment: "happy-dom",
    // The icon tests read the style sheet's text.
    css: { include: [/style\.css/] },
    include: ["test/**/*.test.ts"],
  },
});
