// Warning counts per object: each warning event about an object and each diagnostics
// finding about it count once; objects without any are left out.
import type { DiagnosticsEvent, KubeObject } from "../api/commands";

export function countProblems(warningEvents: KubeObject[], findings: DiagnosticsEvent["findings"]): Record<string, number> {
  const counts: Record<string, number> = {};
  const add = (uid: unknown) => {
    if (typeof uid === "string" && uid !== "") counts[uid] = (counts[uid] ?? 0) + 1;
  };
  for (const e of warningEvents) {
    if (e.type !== "Warning") continue;
    const about = (e.regarding ?? e.involvedObject) as { uid?: string } | undefined;
    add(about?.uid);
  }
  for (const f of findings) add(f.object?.uid);
  return counts;
}
