// The page's copy of one live list: applies the numbered events of the backend in order,
// confirms each applied event so the sender keeps going, and tells the backend when its view
// is hidden. Free of React and of the bridge so that it can be tested.
import type { KubeObject, ListEvent, WireError } from "../api/commands";

export interface LiveListLink {
  ack(seq: number): Promise<unknown>;
  idle(idle: boolean): Promise<unknown>;
}

export type LiveListPhase = "loading" | "ready";

export class LiveList {
  private objects = new Map<string, KubeObject>();
  // The replacement being assembled from reset chunks; shown only when complete.
  private incoming: Map<string, KubeObject> | null = null;
  private lastSeq = 0;
  private hidden = false;
  phase: LiveListPhase = "loading";
  error: WireError | null = null;
  /** Bumped on every change the view must draw. */
  version = 0;

  constructor(
    private readonly link: LiveListLink,
    private readonly changed: () => void = () => {},
    private readonly report: (error: unknown) => void = () => {},
  ) {}

  get size(): number {
    return this.objects.size;
  }

  items(): KubeObject[] {
    return [...this.objects.values()];
  }

  get(uid: string): KubeObject | undefined {
    return this.objects.get(uid);
  }

  /** Applies one event; events older than the last one applied are ignored. */
  apply(event: ListEvent): void {
    if (event.seq <= this.lastSeq) return;
    this.lastSeq = event.seq;
    let draw = true;
    switch (event.type) {
      case "reset":
        this.objects = byUid(event.items);
        this.incoming = null;
        this.phase = "ready";
        this.error = null;
        break;
      case "resetBegin":
        this.incoming = new Map();
        draw = false;
        break;
      case "resetChunk":
        if (!this.incoming) this.incoming = new Map();
        for (const item of event.items) this.incoming.set(item.metadata.uid, item);
        draw = false;
        break;
      case "resetEnd":
        this.objects = this.incoming ?? new Map();
        this.incoming = null;
        this.phase = "ready";
        this.error = null;
        break;
      case "batch":
        for (const item of event.upserts) this.objects.set(item.metadata.uid, item);
        for (const uid of event.deletes) this.objects.delete(uid);
        break;
      case "error":
        this.error = event.error;
        break;
    }
    this.link.ack(event.seq).catch(this.report);
    if (draw) {
      this.version++;
      this.changed();
    }
  }

  /** The view was hidden or shown again; only changes are sent. */
  setHidden(hidden: boolean): void {
    if (hidden === this.hidden) return;
    this.hidden = hidden;
    this.link.idle(hidden).catch(this.report);
  }
}

function byUid(items: KubeObject[]): Map<string, KubeObject> {
  const map = new Map<string, KubeObject>();
  for (const item of items) map.set(item.metadata.uid, item);
  return map;
}
