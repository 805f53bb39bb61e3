// A person's arrangement of a table's columns, per kind: their order, the hidden ones and
// widths dragged by hand. Kept in the page's storage so the next start shows the same table.
export interface ColumnSettings {
  order: string[];
  hidden: string[];
  widths: Record<string, number>;
}

export const emptySettings: ColumnSettings = { order: [], hidden: [], widths: {} };
export const minColumnWidth = 48;
const maxColumnWidth = 1200;

interface HasId {
  id: string;
}

/** The columns to draw: in the saved order (new columns keep their place at the end), without the hidden; the name column is never hidden. */
export function arrange<C extends HasId>(columns: C[], settings: ColumnSettings): C[] {
  const rank = new Map(settings.order.map((id, i) => [id, i]));
  const placed = columns
    .map((c, i) => ({ c, key: rank.get(c.id) ?? settings.order.length + i }))
    .sort((a, b) => a.key - b.key)
    .map((x) => x.c);
  return placed.filter((c) => c.id === "name" || !settings.hidden.includes(c.id));
}

/** Moves a column one place to the left (-1) or right (+1) among all columns. */
export function moveColumn(all: HasId[], settings: ColumnSettings, id: string, by: -1 | 1): ColumnSettings {
  const order = arrange(all, { ...settings, hidden: [] }).map((c) => c.id);
  const at = order.indexOf(id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= order.length) return settings;
  [order[at], order[to]] = [order[to], order[at]];
  return { ...settings, order };
}

export function toggleHidden(settings: ColumnSettings, id: string): ColumnSettings {
  if (id === "name") return settings;
  const hidden = settings.hidden.includes(id) ? settings.hidden.filter((h) => h !== id) : [...settings.hidden, id];
  return { ...settings, hidden };
}

export function setWidth(settings: ColumnSettings, id: string, px: number): ColumnSettings {
  const width = Math.round(Math.min(maxColumnWidth, Math.max(minColumnWidth, px)));
  return { ...settings, widths: { ...settings.widths, [id]: width } };
}

/** The grid track of a column: its dragged width, else its own. */
export function trackOf(column: HasId & { width: string }, settings: ColumnSettings): string {
  const px = settings.widths[column.id];
  return px ? `${px}px` : column.width;
}

/** Reads saved settings; anything damaged gives the defaults. */
export function parseSettings(text: string | null): ColumnSettings {
  if (!text) return emptySettings;
  try {
    const v = JSON.parse(text) as Partial<ColumnSettings>;
    const ids = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string").slice(0, 100) : []);
    const widths: Record<string, number> = {};
    if (v.widths && typeof v.widths === "object")
      for (const [k, w] of Object.entries(v.widths).slice(0, 100)) if (typeof w === "number" && Number.isFinite(w)) widths[k] = w;
    return { order: ids(v.order), hidden: ids(v.hidden), widths };
  } catch {
    return emptySettings;
  }
}

export const settingsKey = (group: string, plural: string) => `velor.columns.${group || "core"}.${plural}`;

/** A small key-value store; the page's localStorage in the window, a map in tests. */
export interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function pageStore(): Store {
  try {
    if (typeof localStorage !== "undefined") return localStorage;
  } catch {
    // Storage refused: fall through to a store that forgets.
  }
  const map = new Map<string, string>();
  return { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) };
}

/** The least width of a grid track: "64px" is 64, "minmax(120px, 1fr)" is 120, "1fr" is 0. */
export function trackMin(track: string): number {
  const m = /^(?:minmax\()?\s*(\d+(?:\.\d+)?)px/.exec(track);
  return m ? Number(m[1]) : 0;
}

/**
 * Drops the columns that may go (highest `drop` first, later columns first among equals)
 * until the least widths of the rest, with the gaps between them, fit into `width`.
 */
export function fitColumns<C extends HasId & { drop?: number }>(columns: C[], tracks: string[], width: number, gap = 8): C[] {
  const kept = columns.map((c, i) => ({ c, min: trackMin(tracks[i] ?? ""), i }));
  const need = () => kept.reduce((s, k) => s + k.min, 0) + gap * Math.max(0, kept.length - 1);
  while (width > 0 && need() > width) {
    let worst = -1;
    for (let j = 0; j < kept.length; j++) {
      const d = kept[j].c.drop ?? 0;
      if (d > 0 && (worst < 0 || d >= (kept[worst].c.drop ?? 0))) worst = j;
    }
    if (worst < 0) break;
    kept.splice(worst, 1);
  }
  return kept.map((k) => k.c);
}
