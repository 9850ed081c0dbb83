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
  return String(value ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c] ?? c);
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

const ICON_PATHS = {
  settings:
    '<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="7"/><path d="M12 2v3m0 14v3M2 12h3m14 0h3M4.9 4.9 7 7m10 10 2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"/>',
  pdf: '<path d="M14 3H6v18h12V7z"/><path d="M14 3v4h4M9 13h6M9 17h6"/>',
  folder: '<path d="M3 6h6l2 2h10v11H3z"/><path d="m9 13 2 2 4-4"/>',
};

export type IconName = keyof typeof ICON_PATHS;

export function icon(name: IconName): string {
  return `<svg class="button-icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICON_PATHS[name]}</svg>`;
}
