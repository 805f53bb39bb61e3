// The problem counts of the objects in view, kept fresh: the newest warning events (from a
// resource window of events) and the cluster's diagnostics findings.
import { useEffect, useMemo, useState } from "react";
import * as api from "../../api/commands";
import type { DiagnosticsEvent, KubeObject } from "../../api/commands";
import { Channel } from "../../bridge";
import { countProblems } from "../../lib/problems";
import { noteError } from "../../lib/session";
import { usePageHidden, useWindow } from "./hooks";
import { initialView } from "./WindowTable";

const eventTarget = { group: "events.k8s.io", version: "v1", kind: "Event", plural: "events", namespaced: true };

/** The findings of the cluster's diagnostics while the view is open. */
function useFindings(clusterId: string): DiagnosticsEvent["findings"] {
  const [findings, setFindings] = useState<DiagnosticsEvent["findings"]>([]);
  useEffect(() => {
    let subscription: number | null = null;
    let closed = false;
    const channel = new Channel<DiagnosticsEvent>((event) => {
      if (!closed && event.type === "findings") setFindings(event.findings);
    });
    api.diagnosticsWatch(clusterId, channel).then(
      (id) => {
        if (closed) void api.diagnosticsUnwatch(id).catch(noteError);
        else subscription = id;
      },
      noteError,
    );
    return () => {
      closed = true;
      channel.close();
      if (subscription !== null) void api.diagnosticsUnwatch(subscription).catch(noteError);
    };
  }, [clusterId]);
  return findings;
}

export function useProblemCounts(clusterId: string, namespaces: string[]): Record<string, number> {
  const hidden = usePageHidden();
  const view = useMemo(() => ({ ...initialView(false), quick: "attention", limit: 300 }), []);
  const [now] = useState(() => Date.now());
  const context = useMemo(() => ({ now, problems: {}, metrics: [] }), [now]);
  const { model, round } = useWindow(clusterId, eventTarget, namespaces, view, context, hidden);
  const findings = useFindings(clusterId);
  const key = namespaces.join(",");
  return useMemo(() => {
    const events: KubeObject[] = [];
    if (model) for (let i = 0; i < Math.min(model.total, 300); i++) {
      const e = model.rowAt(i);
      if (e) events.push(e);
    }
    const shown = new Set(namespaces);
    const inView = namespaces.length === 0 ? findings : findings.filter((f) => !f.object.namespace || shown.has(f.object.namespace));
    return countProblems(events, inView);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [model, round, findings, key]);
}
