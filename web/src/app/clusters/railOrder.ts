// Ordering the cluster rail by drag and drop: the dragged cluster takes the place of the one
// it is dropped on, and every cluster whose place changed gets its new order.
import { type DragEvent, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord } from "../../api/commands";
import { useNotices } from "../ui";

/** The order changes that put `dragged` where `target` is; empty when nothing moves. */
export function reorder(clusters: ClusterRecord[], dragged: string, target: string): { id: string; order: number }[] {
  const list = [...clusters].sort((a, b) => a.order - b.order);
  const from = list.findIndex((c) => c.id === dragged);
  const to = list.findIndex((c) => c.id === target);
  if (from < 0 || to < 0 || from === to) return [];
  const [moved] = list.splice(from, 1);
  list.splice(to, 0, moved);
  return list.map((c, i) => ({ id: c.id, order: i })).filter((u) => clusters.find((c) => c.id === u.id)?.order !== u.order);
}

/** The drag handlers of the rail's items. */
export function useRailDrag(clusters: ClusterRecord[] | null, onChanged: () => Promise<void>) {
  const [dragging, setDragging] = useState<string | null>(null);
  const [over, setOver] = useState<string | null>(null);
  const { fail } = useNotices();
  const drop = async (target: string) => {
    const dragged = dragging;
    setDragging(null);
    setOver(null);
    if (!dragged || !clusters) return;
    try {
      for (const u of reorder(clusters, dragged, target)) await api.clustersUpdate(u.id, { order: u.order });
    } catch (e) {
      fail(e, "The clusters could not be put in the new order");
    }
    await onChanged();
  };
  return {
    itemProps: (c: ClusterRecord) => ({
      draggable: true,
      "data-drop": over === c.id && dragging !== c.id ? "yes" : undefined,
      onDragStart: (e: DragEvent) => {
        e.dataTransfer.effectAllowed = "move";
        e.dataTransfer.setData("text/plain", c.name);
        setDragging(c.id);
      },
      onDragOver: (e: DragEvent) => {
        if (!dragging) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "move";
        if (over !== c.id) setOver(c.id);
      },
      onDragLeave: () => setOver((o) => (o === c.id ? null : o)),
      onDrop: (e: DragEvent) => {
        e.preventDefault();
        void drop(c.id);
      },
      onDragEnd: () => {
        setDragging(null);
        setOver(null);
      },
    }),
  };
}
