// One diagnostics subscription per cluster shared by everything on the page that shows its
// health (the rail's badge, the overview card, the health page): the first listener opens it,
// the last one to leave closes it.
import { useEffect, useState } from "react";
import { Channel } from "../../bridge";
import type { DiagnosticsEvent } from "../../api/health";
import * as health from "../../api/health";

export type DiagnosticsView =
  | { status: "opening" }
  | { status: "live"; event: DiagnosticsEvent }
  | { status: "failed"; error: unknown };

interface Feed {
  view: DiagnosticsView;
  listeners: Set<(view: DiagnosticsView) => void>;
  close: () => void;
}

const feeds = new Map<string, Feed>();

function open(clusterId: string): Feed {
  let subscription: number | null = null;
  let closed = false;
  const feed: Feed = { view: { status: "opening" }, listeners: new Set(), close: () => {} };
  const publish = (view: DiagnosticsView) => {
    feed.view = view;
    for (const l of feed.listeners) l(view);
  };
  const channel = new Channel<DiagnosticsEvent>((event) => publish({ status: "live", event }));
  health.diagnosticsWatch(clusterId, channel).then(
    (id) => {
      if (closed) void health.diagnosticsUnwatch(id).catch(() => {});
      else subscription = id;
    },
    (error) => publish({ status: "failed", error }),
  );
  feed.close = () => {
    closed = true;
    channel.close();
    if (subscription !== null) void health.diagnosticsUnwatch(subscription).catch(() => {});
  };
  return feed;
}

export function subscribeDiagnostics(clusterId: string, listener: (view: DiagnosticsView) => void): () => void {
  let feed = feeds.get(clusterId);
  if (!feed) {
    feed = open(clusterId);
    feeds.set(clusterId, feed);
  }
  feed.listeners.add(listener);
  listener(feed.view);
  const mine = feed;
  return () => {
    mine.listeners.delete(listener);
    if (mine.listeners.size === 0) {
      mine.close();
      if (feeds.get(clusterId) === mine) feeds.delete(clusterId);
    }
  };
}

/** The live diagnostics of a cluster, or null for no cluster. */
export function useDiagnostics(clusterId: string | null): DiagnosticsView | null {
  const [view, setView] = useState<DiagnosticsView | null>(null);
  useEffect(() => {
    if (!clusterId) {
      setView(null);
      return;
    }
    return subscribeDiagnostics(clusterId, setView);
  }, [clusterId]);
  return view;
}
