// Pods and events in a resource window: the backend filters, sorts, counts the chips and
// sends only the rows on screen; scrolling asks for the slice around the visible rows.
import { Button, ButtonGroup, Callout, Spinner, Switch, Tag } from "@blueprintjs/core";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject, Usage, WindowView } from "../../api/commands";
import { age, bytes, podSummary } from "../../lib/format";
import { noteError } from "../../lib/session";
import { fetchAllRows, needsSlice, sliceFor, withSlice, type Slice } from "../../lib/windowModel";
import { useNotices } from "../ui";
import { targetOf } from "./Browser";
import { withWarnings, type Column } from "./columns";
import { FilterBox, ListTrouble, RowCells } from "./TableParts";
import { useSlashFocus, useWindow, usePageHidden } from "./hooks";
import { useNow } from "./LiveTable";
import { ColumnHead, useColumnSettings, useWidth } from "./ColumnHead";
import { statusTone } from "../../lib/quantity";
import { VirtualRows } from "./VirtualRows";

export function hasWindow(kind: DiscoveredKind): boolean {
  return (kind.group === "" && kind.plural === "pods") || (kind.group === "events.k8s.io" && kind.plural === "events");
}

const podChips = ["attention", "restarted", "pending", "completed"];
const eventChips = ["attention", "hour", "day"];
const chipTitle: Record<string, string> = {
  attention: "Needs attention",
  restarted: "Restarted today",
  pending: "Pending",
  completed: "Completed",
  hour: "Last hour",
  day: "Last day",
};

type UsageMap = Map<string, Usage>;

function podColumns(usage: UsageMap): Column[] {
  const use = (o: KubeObject) => usage.get(`${o.metadata.namespace ?? ""}/${o.metadata.name}`);
  return [
    { id: "name", title: "Name", width: "minmax(140px, 3fr)", value: (o) => o.metadata.name },
    { id: "namespace", title: "Namespace", width: "minmax(90px, 1fr)", value: (o) => o.metadata.namespace ?? "", drop: 1 },
    { id: "containers", title: "Ready", width: "56px", value: (o) => podSummary(o).ready, drop: 2 },
    { id: "status", title: "Status", width: "minmax(96px, 1fr)", value: (o) => podSummary(o).status, tone: (o) => statusTone(podSummary(o).status) },
    { id: "restarts", title: "Restarts", width: "60px", value: (o) => podSummary(o).restarts, tone: (o) => (podSummary(o).restarts > 0 ? "warning" : null) },
    { id: "cpu", title: "CPU", width: "60px", drop: 2, value: (o) => { const u = use(o); return u ? `${Math.round(u.cpuMillis)}m` : ""; } },
    { id: "memory", title: "Memory", width: "80px", drop: 2, value: (o) => { const u = use(o); return u ? bytes(u.memoryBytes) : ""; } },
    { id: "node", title: "Node", width: "minmax(100px, 1.5fr)", value: (o) => String((o.spec as { nodeName?: string } | undefined)?.nodeName ?? "") },
    { id: "image", title: "Image", width: "minmax(120px, 1.2fr)", drop: 3, value: (o) => ((o.spec as { containers?: { image?: string }[] } | undefined)?.containers ?? []).map((c) => c.image ?? "").join(", ") },
    { id: "controlledBy", title: "Controlled by", width: "minmax(120px, 1.2fr)", drop: 3, value: (o) => { const r = o.metadata.ownerReferences?.[0]; return r ? `${r.kind}/${r.name}` : ""; } },
    { id: "age", title: "Age", width: "52px", value: (o, now) => age(o.metadata.creationTimestamp, now), drop: 2 },
  ];
}

const eventColumns: Column[] = [
  { id: "type", title: "Type", width: "80px", value: (o) => String(o.type ?? "") },
  { id: "reason", title: "Reason", width: "minmax(110px, 1fr)", value: (o) => String(o.reason ?? "") },
  {
    id: "involved",
    title: "Object",
    width: "minmax(160px, 2fr)",
    value: (o) => {
      const r = (o.regarding ?? {}) as { kind?: string; name?: string };
      return r.kind ? `${r.kind}: ${r.name ?? ""}` : "";
    },
  },
  { id: "namespace", title: "Namespace", width: "minmax(100px, 1fr)", value: (o) => o.metadata.namespace ?? "" },
  { id: "note", title: "Message", width: "minmax(200px, 3fr)", value: (o) => String(o.note ?? "") },
  { id: "count", title: "Count", width: "60px", value: (o) => String((o.series as { count?: number } | undefined)?.count ?? o.deprecatedCount ?? 1) },
  { id: "lastSeen", title: "Last seen", width: "80px", value: (o, now) => age(String((o.series as { lastObservedTime?: string } | undefined)?.lastObservedTime ?? o.deprecatedLastTimestamp ?? o.eventTime ?? o.metadata.creationTimestamp ?? ""), now) },
];

export function initialView(pods: boolean): WindowView {
  return {
    filter: "",
    caseSensitive: false,
    regex: false,
    quick: null,
    sortColumn: pods ? "name" : "lastSeen",
    desc: false,
    pin: false,
    offset: 0,
    limit: 120,
    keep: [],
  };
}

export function WindowTable({
  cluster,
  kind,
  namespaces,
  onOpen,
  follow,
  onFollow,
  initialFilter = "",
  initialQuick = null,
  onMenu,
  problems,
}: {
  cluster: ClusterRecord;
  kind: DiscoveredKind;
  namespaces: string[];
  onOpen: (o: KubeObject) => void;
  /** The uid of the object in the detail: the window keeps it and passes on its changes (null once it is gone). */
  follow?: string | null;
  onFollow?: (o: KubeObject | null) => void;
  initialFilter?: string;
  initialQuick?: string | null;
  onMenu?: (o: KubeObject, e: React.MouseEvent) => void;
  /** Warning counts by uid: shown as a column and handed to the window, which sorts and pins by them. */
  problems?: Record<string, number>;
}) {
  const pods = kind.plural === "pods";
  const hidden = usePageHidden();
  const target = useMemo(() => targetOf(kind), [kind]);
  const [view, setView] = useState<WindowView>(() => ({ ...initialView(pods), filter: initialFilter, quick: initialQuick, keep: follow ? [follow] : [] }));
  const [filterText, setFilterText] = useState(initialFilter);
  const [usage, setUsage] = useState<Usage[]>([]);
  const [selected, setSelected] = useState<number | null>(null);
  const [saving, setSaving] = useState<string | null>(null);
  const { fail, tell } = useNotices();
  const now = useNow(30000);
  const context = useMemo(() => ({ now, problems: pods ? (problems ?? {}) : {}, metrics: usage }), [now, usage, pods, problems]);
  const { model, openError, round, subscription } = useWindow(cluster.id, target, namespaces, view, context, hidden);

  // Usage figures for the CPU and memory columns, where the cluster has metrics.
  useEffect(() => {
    if (!pods) return;
    api.clusterMetrics(cluster.id, namespaces).then(
      (m) => m.available && setUsage(m.pods),
      noteError,
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cluster.id, pods, now, namespaces.join(",")]);

  // The filter goes to the backend once typing pauses.
  useEffect(() => {
    const t = setTimeout(() => setView((v) => (v.filter === filterText ? v : { ...v, filter: filterText, offset: 0 })), 200);
    return () => clearTimeout(t);
  }, [filterText]);

  const usageMap = useMemo(() => new Map(usage.map((u) => [`${u.namespace ?? ""}/${u.name}`, u])), [usage]);
  const allColumns = useMemo(() => (pods ? withWarnings(podColumns(usageMap), problems) : eventColumns), [pods, usageMap, problems]);
  const [tableBox, tableWidth] = useWidth();
  const state = useColumnSettings(kind.group, kind.plural, allColumns, tableWidth);
  const columns = state.columns;
  // The detail's object stays in the window's keep list, so its changes and its deletion arrive.
  const keepFollow = (v: WindowView, selectedUid?: string) => {
    const keep = [...new Set([selectedUid, follow].filter((u): u is string => !!u))];
    return keep.join() === v.keep.join() ? v : { ...v, keep };
  };
  useEffect(() => {
    setView((v) => keepFollow(v, v.keep.find((u) => u !== follow)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [follow]);
  useEffect(() => {
    if (!follow || !onFollow || !model?.ready || !view.keep.includes(follow)) return;
    const shown = model.uids.includes(follow) || model.kept.includes(follow);
    onFollow(shown ? (model.object(follow) ?? null) : null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [model, round, follow]);
  const chips = pods ? podChips : eventChips;
  const held = useRef<Slice>({ offset: view.offset, limit: view.limit });
  held.current = { offset: view.offset, limit: view.limit };
  const onRange = useCallback((first: number, visible: number) => {
    if (needsSlice(held.current, first, visible)) setView((v) => withSlice(v, sliceFor(first, visible)));
  }, []);
  const filterBox = useSlashFocus();

  const saveList = async () => {
    const id = subscription.current;
    if (id === null) return;
    setSaving("0%");
    try {
      const all = await fetchAllRows(
        (offset, limit) => api.resourceWindowRows(id, offset, limit),
        (done, total) => setSaving(total ? `${Math.round((done / total) * 100)}%` : "100%"),
      );
      const lines = all.map((o) => columns.map((c) => String(c.value(o, now)).replace(/\t/g, " ")).join("\t"));
      const path = await api.fileSaveText(`${cluster.name}-${kind.plural}`, "tsv", [columns.map((c) => c.title).join("\t"), ...lines].join("\n") + "\n");
      if (path) tell(`${all.length} rows saved to ${path}.`);
    } catch (e) {
      fail(e, "The list could not be saved");
    } finally {
      setSaving(null);
    }
  };

  void round; // redraws come through the model's change counter
  const total = model?.total ?? 0;
  const all = model?.chips[0] ?? 0;
  return (
    <div className="table" data-testid="window-table" ref={tableBox}>
      <div className="table-tools">
        <FilterBox
          inputRef={filterBox}
          placeholder={pods ? "Filter: name words, label=value, spec.nodeName=…, status.phase!=Running (press /)" : "Filter: name words, label=value (press /)"}
          value={filterText}
          onChange={setFilterText}
          invalid={model?.invalid}
        />
        <Switch
          inline
          label="Aa"
          checked={view.caseSensitive}
          onChange={(e) => setView((v) => ({ ...v, caseSensitive: e.currentTarget.checked }))}
        />
        <Switch inline label=".*" checked={view.regex} onChange={(e) => setView((v) => ({ ...v, regex: e.currentTarget.checked }))} />
        <Switch inline label="Problems first" checked={view.pin} onChange={(e) => setView((v) => ({ ...v, pin: e.currentTarget.checked }))} />
        <Tag minimal data-testid="count">
          {model?.ready ? `${total} of ${all}` : "loading…"}
        </Tag>
        {model?.capped != null && <Tag minimal intent="warning">newest {model.capped} kept</Tag>}
        {!model?.ready && !openError && <Spinner size={16} />}
        <span className="spacer" />
        <Button size="small" icon="floppy-disk" loading={saving !== null} disabled={!model?.ready} onClick={saveList}>
          {saving ? `Saving ${saving}` : "Save list"}
        </Button>
      </div>
      <ButtonGroup className="chips" data-testid="chips">
        <Button size="small" active={view.quick === null} onClick={() => setView((v) => ({ ...v, quick: null, offset: 0 }))}>
          All <Tag minimal round>{all}</Tag>
        </Button>
        {chips.map((chip, i) => (
          <Button
            key={chip}
            size="small"
            active={view.quick === chip}
            intent={chip === "attention" && (model?.chips[i + 1] ?? 0) > 0 ? "danger" : "none"}
            data-testid={`chip-${chip}`}
            onClick={() => setView((v) => ({ ...v, quick: v.quick === chip ? null : chip, offset: 0 }))}
          >
            {chipTitle[chip]} <Tag minimal round>{model?.chips[i + 1] ?? 0}</Tag>
          </Button>
        ))}
      </ButtonGroup>
      {model?.invalid && (
        <Callout intent="warning" className="slim">
          The filter cannot be applied; check the regular expression.
        </Callout>
      )}
      <ListTrouble kind={kind.kind} openError={openError} streamError={model?.error} />
      <ColumnHead
        state={state}
        sort={view.sortColumn}
        desc={view.desc}
        onSort={(id) =>
          setView((v) => (v.sortColumn === id ? { ...v, desc: !v.desc } : { ...v, sortColumn: id, desc: false }))
        }
      />
      <VirtualRows
        count={total}
        selected={selected}
        onSelect={(i) => {
          setSelected(i);
          const o = model?.rowAt(i);
          if (o) setView((v) => keepFollow(v, o.metadata.uid));
        }}
        onOpen={(i) => {
          const o = model?.rowAt(i);
          if (o) onOpen(o);
        }}
        onRange={onRange}
        onMenu={
          onMenu &&
          ((i, e) => {
            const o = model?.rowAt(i);
            if (o) onMenu(o, e);
          })
        }
        testId="rows"
        row={(i) => {
          const o = model?.rowAt(i);
          if (!o) return <div className="vcells placeholder">…</div>;
          return <RowCells columns={columns} template={state.template} object={o} now={now} />;
        }}
      />
    </div>
  );
}
