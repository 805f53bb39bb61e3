// A live list of any kind: every object streams in, the page filters and sorts it and draws
// only the rows on screen.
import { Spinner, Tag } from "@blueprintjs/core";
import { useEffect, useMemo, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject } from "../../api/commands";
import { noteError } from "../../lib/session";
import { filterWords, rowMatches } from "../../lib/tableFilter";
import { targetOf } from "./Browser";
import { ColumnHead, useColumnSettings, useWidth } from "./ColumnHead";
import { columnsFor, withWarnings, type Column, type NodeFacts } from "./columns";
import { FilterBox, ListTrouble, RowCells } from "./TableParts";
import { useLiveList, usePageHidden, useSlashFocus } from "./hooks";
import { VirtualRows } from "./VirtualRows";

export function useNow(everyMs = 10000): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [everyMs]);
  return now;
}

/** Keeps the objects whose visible columns (or labels) hold every word of the filter, sorted by a column. */
export function filterAndSort(
  items: KubeObject[],
  filter: string,
  column: Column,
  desc: boolean,
  now: number,
  visible: Column[] = [column],
): KubeObject[] {
  const words = filterWords(filter);
  const kept = words.length
    ? items.filter((o) =>
        rowMatches(words, [
          ...visible.map((c) => String(c.value(o, now))),
          o.metadata.namespace ?? "",
          ...Object.entries(o.metadata.labels ?? {}).map(([k, v]) => `${k}=${v}`),
        ]),
      )
    : items;
  const value = (o: KubeObject) =>
    column.id === "age" ? -(Date.parse(o.metadata.creationTimestamp ?? "") || 0) : column.value(o, now);
  const sorted = [...kept].sort((a, b) => {
    const x = value(a);
    const y = value(b);
    const c = typeof x === "number" && typeof y === "number" ? x - y : String(x).localeCompare(String(y), undefined, { numeric: true });
    return c || a.metadata.name.localeCompare(b.metadata.name);
  });
  return desc ? sorted.reverse() : sorted;
}

/** Usage figures and pod counts of the nodes, read again every minute while the node list is open. */
function useNodeFacts(clusterId: string, nodes: KubeObject[] | null): NodeFacts | undefined {
  const [facts, setFacts] = useState<NodeFacts | undefined>(undefined);
  const names = nodes ? nodes.map((n) => n.metadata.name).sort().join(",") : null;
  const now = useNow(60000);
  useEffect(() => {
    if (names === null) return;
    let live = true;
    const list = names ? names.split(",") : [];
    void (async () => {
      const usage = new Map<string, api.Usage>();
      try {
        const m = await api.clusterMetrics(clusterId, []);
        if (m.available) for (const u of m.nodes) usage.set(u.name, u);
      } catch (e) {
        noteError(e);
      }
      const pods = new Map<string, number>();
      // One small query per node; a very large fleet shows the capacity alone.
      if (list.length <= 50) {
        const podKind = { group: "", version: "v1", kind: "Pod", plural: "pods", namespaced: true };
        await Promise.all(
          list.map((n) =>
            api.resourceList(clusterId, podKind, { fieldSelector: `spec.nodeName=${n}` }).then((items) => {
              const running = items.filter((p) => !["Succeeded", "Failed"].includes(String((p.status as { phase?: string } | undefined)?.phase)));
              pods.set(n, running.length);
            }, noteError),
          ),
        );
      }
      if (live) setFacts({ usage, pods });
    })();
    return () => {
      live = false;
    };
  }, [clusterId, names, now]);
  return facts;
}

export function LiveTable({
  cluster,
  kind,
  namespaces,
  onOpen,
  follow,
  onFollow,
  initialFilter = "",
  onMenu,
  problems,
}: {
  cluster: ClusterRecord;
  kind: DiscoveredKind;
  namespaces: string[];
  onOpen: (o: KubeObject) => void;
  /** The uid of the object in the detail, whose every change is passed on (null once it is gone). */
  follow?: string | null;
  onFollow?: (o: KubeObject | null) => void;
  initialFilter?: string;
  onMenu?: (o: KubeObject, e: React.MouseEvent) => void;
  problems?: Record<string, number>;
}) {
  const hidden = usePageHidden();
  const target = useMemo(() => targetOf(kind), [kind]);
  const { model, openError, round } = useLiveList(cluster.id, target, namespaces, hidden);
  const [filter, setFilter] = useState(initialFilter);
  const [sort, setSort] = useState("name");
  const [desc, setDesc] = useState(false);
  const [selected, setSelected] = useState<number | null>(null);
  const now = useNow();
  const isNodes = kind.group === "" && kind.plural === "nodes";
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const nodeItems = useMemo(() => (isNodes && model?.phase === "ready" ? model.items() : null), [isNodes, model, round]);
  const facts = useNodeFacts(cluster.id, nodeItems);
  const allColumns = useMemo(() => withWarnings(columnsFor(kind.kind, kind.namespaced, facts), problems), [kind, facts, problems]);
  const [tableBox, tableWidth] = useWidth();
  const state = useColumnSettings(kind.group, kind.plural, allColumns, tableWidth);
  const columns = state.columns;
  const column = columns.find((c) => c.id === sort) ?? columns[0];
  const rows = useMemo(
    () => (model ? filterAndSort(model.items(), filter, column, desc, now, columns) : []),
    // `round` changes whenever the list changed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [model, round, filter, column, desc, now, columns],
  );
  // The detail follows its object: each change, and its deletion.
  useEffect(() => {
    if (!follow || !onFollow || model?.phase !== "ready") return;
    onFollow(model.get(follow) ?? null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [model, round, follow]);
  const filterBox = useSlashFocus();
  return (
    <div className="table" data-testid="live-table" ref={tableBox}>
      <div className="table-tools">
        <FilterBox inputRef={filterBox} placeholder="Filter any column (press /)" value={filter} onChange={setFilter} />
        <Tag minimal data-testid="count">
          {model?.phase === "ready" ? `${rows.length} of ${model.size}` : "loading…"}
        </Tag>
        {model?.phase !== "ready" && !openError && <Spinner size={16} />}
      </div>
      <ListTrouble kind={kind.kind} openError={openError} streamError={model?.error} />
      <ColumnHead
        state={state}
        sort={column.id}
        desc={desc}
        onSort={(id) => {
          if (id === column.id) setDesc(!desc);
          else {
            setSort(id);
            setDesc(false);
          }
        }}
      />
      <VirtualRows
        count={rows.length}
        selected={selected}
        onSelect={setSelected}
        onOpen={(i) => rows[i] && onOpen(rows[i])}
        onMenu={onMenu && ((i, e) => rows[i] && onMenu(rows[i], e))}
        testId="rows"
        row={(i) => <RowCells columns={columns} template={state.template} object={rows[i]} now={now} />}
      />
    </div>
  );
}
