// A live list of any kind: every object streams in, the page filters and sorts it and draws
// only the rows on screen.
import { Spinner, Tag } from "@blueprintjs/core";
import { useEffect, useMemo, useState } from "react";
import type { ClusterRecord, DiscoveredKind, KubeObject } from "../../api/commands";
import { targetOf } from "./Browser";
import { columnsFor, gridTemplate, type Column } from "./columns";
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

/** Filters by every word of the filter (name, namespace and labels) and sorts by a column. */
export function filterAndSort(
  items: KubeObject[],
  filter: string,
  column: Column,
  desc: boolean,
  now: number,
): KubeObject[] {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  const kept = words.length
    ? items.filter((o) => {
        const hay = `${o.metadata.name} ${o.metadata.namespace ?? ""} ${Object.entries(o.metadata.labels ?? {})
          .map(([k, v]) => `${k}=${v}`)
          .join(" ")}`.toLowerCase();
        return words.every((w) => hay.includes(w));
      })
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

export function TableHead({
  columns,
  sort,
  desc,
  onSort,
}: {
  columns: Column[];
  sort: string;
  desc: boolean;
  onSort: (id: string) => void;
}) {
  return (
    <div className="vhead" style={{ gridTemplateColumns: gridTemplate(columns) }}>
      {columns.map((c) => (
        <button key={c.id} className="vhead-cell" onClick={() => onSort(c.id)} data-testid={`sort-${c.id}`}>
          {c.title}
          {sort === c.id && (desc ? " ▼" : " ▲")}
        </button>
      ))}
    </div>
  );
}

export function LiveTable({
  cluster,
  kind,
  namespaces,
  onOpen,
}: {
  cluster: ClusterRecord;
  kind: DiscoveredKind;
  namespaces: string[];
  onOpen: (o: KubeObject) => void;
}) {
  const hidden = usePageHidden();
  const target = useMemo(() => targetOf(kind), [kind]);
  const { model, openError, round } = useLiveList(cluster.id, target, namespaces, hidden);
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState("name");
  const [desc, setDesc] = useState(false);
  const [selected, setSelected] = useState<number | null>(null);
  const now = useNow();
  const columns = useMemo(() => columnsFor(kind.kind, kind.namespaced), [kind]);
  const column = columns.find((c) => c.id === sort) ?? columns[0];
  const rows = useMemo(
    () => (model ? filterAndSort(model.items(), filter, column, desc, now) : []),
    // `round` changes whenever the list changed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [model, round, filter, column, desc, now],
  );
  const filterBox = useSlashFocus();
  return (
    <div className="table" data-testid="live-table">
      <div className="table-tools">
        <FilterBox inputRef={filterBox} placeholder="Filter (press /)" value={filter} onChange={setFilter} />
        <Tag minimal data-testid="count">
          {model?.phase === "ready" ? `${rows.length} of ${model.size}` : "loading…"}
        </Tag>
        {model?.phase !== "ready" && !openError && <Spinner size={16} />}
      </div>
      <ListTrouble kind={kind.kind} openError={openError} streamError={model?.error} />
      <TableHead
        columns={columns}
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
        testId="rows"
        row={(i) => <RowCells columns={columns} object={rows[i]} now={now} />}
      />
    </div>
  );
}
