import { describe, expect, it } from "vitest";
import styleSheet from "../src/style.css?raw";
import { errorText, escapeHtml, formatBytes, formatDate, formatExpiry, formatUptime, icon } from "../src/format";

describe("escapeHtml", () => {
  it.each([
    ["plain", "Label printer", "Label printer"],
    ["ampersand first", "&lt;", "&amp;lt;"],
    ["all five", `<a href="x" title='y'>&</a>`, "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;"],
    ["absent", undefined, ""],
    ["null", null, ""],
    ["number", 42, "42"],
  ])("%s", (_name, input, expected) => {
    expect(escapeHtml(input)).toBe(expected);
  });
});

describe("formatBytes", () => {
  it.each([
    ["absent", undefined, "0 B"],
    ["zero", 0, "0 B"],
    ["negative", -5, "0 B"],
    ["not a number", "abc", "0 B"],
    ["numeric text", "512", "512 B"],
    ["just below a kilobyte", 1023, "1023 B"],
    ["one kilobyte", 1024, "1.0 KB"],
    ["one decimal below ten", 1536, "1.5 KB"],
    ["no decimals from ten", 10240, "10 KB"],
    ["one megabyte", 1048576, "1.0 MB"],
    ["gigabytes", 5 * 1024 ** 3, "5.0 GB"],
    ["terabytes", 12 * 1024 ** 4, "12 TB"],
    ["terabyte is the last unit", 2048 * 1024 ** 4, "2048 TB"],
  ])("%s", (_name, input, expected) => {
    expect(formatBytes(input)).toBe(expected);
  });
});

describe("formatUptime", () => {
  it.each([
    ["absent", undefined, "0m"],
    ["zero", 0, "0m"],
    ["negative", -30, "0m"],
    ["under a minute", 59, "0m"],
    ["minutes only", 600, "10m"],
    ["hours and minutes", 5400, "1h 30m"],
    ["whole hours", 7200, "2h 0m"],
    ["days count as hours", 90000, "25h 0m"],
  ])("%s", (_name, input, expected) => {
    expect(formatUptime(input)).toBe(expected);
  });
});

describe("formatDate and formatExpiry", () => {
  const iso = "2024-05-01T10:20:30Z";
  it.each([
    ["absent", undefined, "", "No expiry"],
    ["empty", "", "", ""],
    ["unparsable shown as it came", "next tuesday", "next tuesday", "next tuesday"],
    ["parsable gives local text", iso, new Date(iso).toLocaleString(), new Date(iso).toLocaleString()],
  ])("%s", (_name, input, date, expiry) => {
    expect(formatDate(input)).toBe(date);
    expect(formatExpiry(input)).toBe(expiry);
  });
});

describe("errorText", () => {
  it.each([
    ["error object", new Error("boom"), "boom"],
    ["bridge rejection text", "Invalid job ID", "Invalid job ID"],
    ["other value", 404, "404"],
  ])("%s", (_name, input, expected) => {
    expect(errorText(input)).toBe(expected);
  });
});

describe("icons", () => {
  it.each(["settings", "pdf", "folder"] as const)("%s is a hidden element drawn by the style sheet", (name) => {
    const holder = document.createElement("div");
    holder.innerHTML = icon(name);
    const mark = holder.firstElementChild!;
    expect(holder.children).toHaveLength(1);
    expect([...mark.classList]).toEqual(["button-icon", `i-${name}`]);
    expect(mark.getAttribute("aria-hidden")).toBe("true");
    expect(mark.childNodes).toHaveLength(0);
  });

  // The drawings: one sprite of 24-unit line icons, shown 18 px high in the text colour.
  it("the style sheet draws them as 24-unit line icons at 18 px in the text colour", () => {
    const rule = /\.button-icon\{([^}]*)\}/.exec(styleSheet)![1]!;
    expect(rule).toContain("width:18px;height:18px");
    expect(rule).toContain("background:currentColor");
    const sprite = /url\("data:image\/svg\+xml,(<svg[^"]*<\/svg>)"\) 0 0\/54px 18px no-repeat/.exec(rule)![1]!;
    const svg = new DOMParser().parseFromString(sprite, "image/svg+xml").documentElement;
    expect(svg.getAttribute("viewBox")).toBe("0 0 72 24");
    expect(svg.getAttribute("fill")).toBe("none");
    expect(svg.getAttribute("stroke-width")).toBe("2");
    expect(svg.getAttribute("stroke-linecap")).toBe("round");
    expect(svg.getAttribute("stroke-linejoin")).toBe("round");
    // Cells of 24 units scaled to 18 px: the second and third icons sit 18 and 36 px along.
    expect(styleSheet).toContain(".i-pdf{mask-position:-18px 0}");
    expect(styleSheet).toContain(".i-folder{mask-position:-36px 0}");
  });
});
