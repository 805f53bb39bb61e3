// The page's side of a resource window: the backend keeps the whole set, orders it and sends
// the slice the page shows. This model applies the window's numbered events, keeps the objects
// of the slice by uid, acknowledges each event and works out which slice a scroll position
// needs. Free of React and of the bridge so that it can be tested.
import type { KubeObject, RowsPage, WindowEvent, WindowView, WireError } from "../api/commands";

export const maxSlice = 300;

export interface WindowLink {
  ack(seq: number): Promise<unknown>;
  idle(idle: boolean): Promise<unknown>;
}

export class WindowModel {
  total = 0;
  attention = 0;
  chips: number[] = [];
  invalid = false;
  capped: number | null = null;
  offset = 0;
  uids: string[] = [];
  kept: string[] = [];
  ready = false;
  error: WireError | null = null;
  private objects = new Map<string, KubeObject>();
  private lastSeq = 0;
  private hidden = false;

  constructor(
    private readonly link: WindowLink,
    private readonly changed: () => void = () => {},
    private readonly report: (error: unknown) => void = () => {},
  ) {}

  apply(event: WindowEvent): void {
    if (event.seq <= this.lastSeq) return;
    this.lastSeq = event.seq;
    if (event.type === "error") {
      this.error = event.error;
    } else {
      for (const object of event.objects) this.objects.set(object.metadata.uid, object);
      // The backend re-sends whatever leaves the slice, so the page keeps only what it shows.
      const wanted = new Set([...event.uids, ...event.kept]);
      for (const uid of this.objects.keys()) if (!wanted.has(uid)) this.objects.delete(uid);
      this.total = event.total;
      this.attention = event.attention;
      this.chips = event.chips;
      this.invalid = event.invalid;
      this.capped = event.capped;
      this.offset = event.offset;
      this.uids = event.uids;
      this.kept = event.kept;
      // The first view of a window is a mark on the page's timeline, for measurements.
      if (!this.ready && typeof performance !== "undefined") performance.mark("velor-window-first-view");
      this.ready = true;
      this.error = null;
    }
    this.link.ack(event.seq).catch(this.report);
    this.changed();
  }

  /** The object at a row of the whole view, or undefined while its slice is on its way. */
  rowAt(index: number): KubeObject | undefined {
    const at = index - this.offset;
    if (at < 0 || at >= this.uids.length) return undefined;
    return this.objects.get(this.uids[at]);
  }

  object(uid: string): KubeObject | undefined {
    return this.objects.get(uid);
  }

  setHidden(hidden: boolean): void {
    if (hidden === this.hidden) return;
    this.hidden = hidden;
    this.link.idle(hidden).catch(this.report);
  }
}

export interface Slice {
  offset: number;
  limit: number;
}

/**
 * The slice to ask for when rows first..first+visible are on screen: the visible rows with
 * as many again before and after, at most `maxSlice`.
 */
export function sliceFor(first: number, visible: number): Slice {
  const limit = Math.min(maxSlice, Math.max(1, visible * 3));
  const offset = Math.max(0, first - Math.floor((limit - visible) / 2));
  return { offset, limit };
}

/** True when the rows on screen are not all inside the slice held (or asked for). */
export function needsSlice(held: Slice, first: number, visible: number): boolean {
  return first < held.offset || first + visible > held.offset + held.limit;
}

export function withSlice(view: WindowView, slice: Slice): WindowView {
  return { ...view, offset: slice.offset, limit: slice.limit };
}

/**
 * Every object of the view, in view order, page by page from one snapshot of the order; calls
 * `progress` after each page. Stops at the end, or when a page brings nothing new.
 */
export async function fetchAllRows(
  fetchPage: (offset: number, limit: number) => Promise<RowsPage>,
  progress: (done: number, total: number) => void = () => {},
  pageSize = 2000,
): Promise<KubeObject[]> {
  const all: KubeObject[] = [];
  let offset = 0;
  for (;;) {
    const page = await fetchPage(offset, pageSize);
    all.push(...page.objects);
    progress(page.next, page.total);
    if (page.next >= page.total || page.next <= offset) return all;
    offset = page.next;
  }
}
