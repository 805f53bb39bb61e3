// Notes of one cluster live in the notes record as a tab of their own, whose id is made from
// the cluster's id; the other tabs are the global notes.
import type { Notes } from "../../api/commands";

const prefix = "cluster-";

export function clusterNoteId(clusterId: string): string {
  return (prefix + clusterId.replace(/[^A-Za-z0-9-]/g, "-")).slice(0, 64);
}

export const isClusterNote = (id: string) => id.startsWith(prefix);

export function clusterNoteText(notes: Notes, clusterId: string): string {
  return notes.tabs.find((t) => t.id === clusterNoteId(clusterId))?.text ?? "";
}

/** The record with the cluster's note set; the title is the cluster's name, cut to fit. */
export function withClusterNote(notes: Notes, clusterId: string, clusterName: string, text: string): Notes {
  const id = clusterNoteId(clusterId);
  const title = [...(clusterName.trim() || "Cluster")].slice(0, 40).join("");
  const tab = { id, title, text };
  const at = notes.tabs.findIndex((t) => t.id === id);
  return { ...notes, tabs: at >= 0 ? notes.tabs.map((t, i) => (i === at ? tab : t)) : [...notes.tabs, tab] };
}
