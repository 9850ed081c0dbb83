// Pure text helpers shared by every view.

const ESCAPES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** Makes any outside value safe as element text or as a quoted attribute value. */
export function escapeHtml(value: unknown): string {
  const text = String(value ?? "");
  // Most texts need nothing; testing first skips the replacement's per-match callback.
  return /[&<>"']/.test(text) ? text.replace(/[&<>"']/g, (c) => ESCAPES[c] ?? c) : text;
}

const UNITS = ["KB", "MB", "GB", "TB"];

export function formatBytes(value: unknown): string {
  const n = Math.max(0, Number(value ?? 0) || 0);
  if (n < 1024) return `${n} B`;
  let x = n / 1024;
  let unit = 0;
  while (x >= 1024 && unit < UNITS.length - 1) {
    x /= 1024;
    unit++;
  }
  return `${x.toFixed(x >= 10 ? 0 : 1)} ${UNITS[unit]}`;
}

export function formatUptime(seconds: unknown): string {
  const total = Number(seconds);
  if (!(total > 0)) return "0m";
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return h > 0 ? `${h}h ${m}m` : `${m}m`;
}

// The same fields and locale as Date.toLocaleString(), but built once: WebKit builds a new
// formatter on every toLocaleString() call, a large share of a jobs-list render with 20 jobs.
let dateFormat: Intl.DateTimeFormat | undefined;

export function formatDate(value: unknown): string {
  if (value == null || value === "") return "";
  const date = new Date(value as string);
  if (Number.isNaN(date.getTime())) return String(value);
  dateFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  return dateFormat.format(date);
}

export function formatExpiry(value: unknown): string {
  return value == null ? "No expiry" : formatDate(value);
}

/** Every caught failure is shown as one text. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// The icons' drawings live in the style sheet as masks over the text colour (class `i-{name}`):
// a jobs list with 20 jobs draws 60 of them on every render, and as SVG markup they were half of
// the time the browser took to build the page.
export type IconName = "settings" | "pdf" | "folder";

export function icon(name: IconName): string {
  return `<span class="button-icon i-${name}" aria-hidden="true"></span>`;
}
