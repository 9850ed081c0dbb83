// The page as regions: the header, the tabs, a list's head and one region per list row, held
// together by a frame of fixed markup. A render compares each region's markup with the last
// render's and patches only the regions that changed; when nothing changed, it touches and
// parses nothing. A changed answer brings new objects for every row, so rows are remembered by
// their content as well as by their record.

/** Marks a region's one element in the markup; the live regions are found by it, in order. */
export const REGION = " data-r";

export class PageParts {
  /** The frame: its fixed markup and each region's key in its place, in order. Equal frames
   * have equal regions at equal places. Markup starts with "<" and a key never does, so the
   * one is never taken for the other. */
  readonly frame: string[] = [];
  readonly keys: string[] = [];
  readonly html: string[] = [];
  private readonly parts: string[] = [];

  constructor(
    private readonly seen: Map<string, string> = new Map(),
    readonly kept: Map<string, string> = new Map(),
  ) {}

  add(markup: string): void {
    this.frame.push(markup);
    this.parts.push(markup);
  }

  /** `html` is one element that carries REGION; an empty region is left out. */
  region(key: string, html: string): void {
    if (!html) return;
    this.frame.push(key);
    this.keys.push(key);
    this.html.push(html);
    this.parts.push(html);
  }

  /** A list row as a region: `record` as the agent gave it, `marks` what else the row shows
   * (its selection, say). The row is drawn once for each content it has had since the last
   * render; the same record with the same marks gives back the same strings. */
  row(record: object, marks: string, key: () => string, draw: () => string): void {
    const row = rowOf(record, marks);
    const html = (row.html ??= this.seen.get(row.content) ?? draw());
    this.kept.set(row.content, html);
    this.region((row.key ??= key()), html);
  }

  markup(): string {
    return this.parts.join("");
  }
}

/** Whether two frames are the same. */
export function sameFrame(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** Draws a part of the page on its own, for a caller that wants only its markup. */
export function draw(build: (page: PageParts) => void): string {
  const page = new PageParts();
  build(page);
  return page.markup();
}

/** A part of the page drawn as one region, in a wrapper that leaves the layout alone. */
export function block(page: PageParts, cls: string, key: string, html: string): void {
  page.region(key, `<div class="${cls}" data-key="${key}"${REGION}>${html}</div>`);
}

interface Row {
  json: string;
  marks: string;
  /** `marks` and the record as text: rows are compared by it. */
  content: string;
  key?: string;
  html?: string;
}

const rows = new WeakMap<object, Row>();

/** What a row of `record` is drawn from. The page never changes a record it was given, so this
 * is kept per object: renders and polls that bring the same record again neither write its text
 * nor draw it again, and its text, the same string, is found among the drawn rows by its stored
 * hash without being read again. */
function rowOf(record: object, marks: string): Row {
  let row = rows.get(record);
  if (row === undefined) {
    const json = JSON.stringify(record);
    rows.set(record, (row = { json, marks, content: marks + json }));
  } else if (row.marks !== marks) {
    row.marks = marks;
    row.content = marks + row.json;
    row.html = undefined;
  }
  return row;
}

/** What the live page was drawn from: the last render's frame and region markup, and the
 * rows' markup by content. */
export interface Drawn {
  frame: string[];
  keys: string[];
  html: string[];
  rows: Map<string, string>;
}

export const drawn = new WeakMap<HTMLElement, Drawn>();

/** The next render patches this region even when its markup is unchanged: the user edited
 * fields in it, and the state the markup comes from may now differ from what they show. */
export function forgetRegion(root: HTMLElement, key: string): void {
  const last = drawn.get(root);
  const at = last?.keys.indexOf(key) ?? -1;
  if (last && at >= 0) last.html[at] = "";
}
