// The news page's logic without React: items grouped by source in the source list's order,
// and the read marks applied locally after marking.
import type { NewsItem, SourceStatus } from "../api/news";

export interface SourceGroup {
  status: SourceStatus | null;
  sourceId: string;
  sourceName: string;
  items: NewsItem[];
  unread: number;
}

export function groupBySource(items: NewsItem[], sources: SourceStatus[]): SourceGroup[] {
  const bySource = new Map<string, NewsItem[]>();
  for (const item of items) bySource.set(item.sourceId, [...(bySource.get(item.sourceId) ?? []), item]);
  const order = sources.map((s) => s.source.id);
  for (const id of bySource.keys()) if (!order.includes(id)) order.push(id);
  return order
    .filter((id) => bySource.has(id))
    .map((id) => {
      const list = bySource.get(id)!;
      return {
        status: sources.find((s) => s.source.id === id) ?? null,
        sourceId: id,
        sourceName: list[0].sourceName,
        items: list,
        unread: list.filter((i) => !i.read).length,
      };
    });
}

export function markedRead<T extends { id: string; read: boolean }>(items: T[], ids: Set<string>): T[] {
  return items.map((i) => (ids.has(i.id) ? { ...i, read: true } : i));
}

export function failedSources(sources: SourceStatus[]): SourceStatus[] {
  return sources.filter((s) => s.enabled && s.error !== null);
}

export function publishedText(published: string | null): string {
  if (!published) return "";
  const d = new Date(published);
  return Number.isNaN(d.getTime()) ? published : d.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}
