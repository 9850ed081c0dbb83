// The page as regions: the header, the tabs, a list's head and one region per list row, held
// together by a frame of fixed markup. A render compares each region's markup with the last
// render's and patches only the regions that changed; when nothing changed, it touches and
// parses nothing. Polls bring new objects every time, so rows are remembered by their content.

/** Marks a region's one element in the markup; the live regions are found by it, in order. */
export const REGION = " data-r";

export class PageParts {
  /** The frame's markup with each region's key in its place: equal frames have equal regions
   * at equal places. */
  frame = "";
  readonly keys: string[] = [];
  readonly html: string[] = [];
  private readonly parts: string[] = [];

  constructor(
    private readonly seen: Map<string, string> = new Map(),
    readonly kept: Map<string, string> = new Map(),
  ) {}

  add(markup: string): void {
    this.frame += markup;
    this.parts.push(markup);
  }

  /** `html` is one element that carries REGION; an empty region is left out. */
  region(key: string, html: string): void {
    if (!html) return;
    this.frame += `\u0000${key}\u0000`;
    this.keys.push(key);
    this.html.push(html);
    this.parts.push(html);
  }

  /** A row's markup, drawn once for each content it has had since the last render. */
  row(content: string, draw: () => string): string {
    let html = this.seen.get(content);
    if (html === undefined) html = draw();
    this.kept.set(content, html);
    return html;
  }

  markup(): string {
    return this.parts.join("");
  }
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

interface Content {
  json: string;
  marks: string;
  text: string;
}

const contents = new WeakMap<object, Content>();

/** A row's content as text, for comparing rows: what the row shows besides the record (`marks`,
 * e.g. its selection), then the record. The page never changes a record it was given, so the
 * text is kept per object and comes back as the same string while the marks stay: the engine
 * then finds it among the drawn rows by its stored hash, without reading it again. */
export function contentOf(record: object, marks: string): string {
  let content = contents.get(record);
  if (content === undefined) contents.set(record, (content = { json: JSON.stringify(record), marks: "", text: "" }));
  if (content.marks !== marks || !content.text) {
    content.marks = marks;
    content.text = marks + content.json;
  }
  return content.text;
}
