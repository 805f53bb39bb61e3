// A pod's log: container, tail, follow, timestamps and the previous run; search highlights
// and filters the lines; the whole text can be saved. Lines stream in batches and the view
// draws only what is on screen.
import { Button, Callout, HTMLSelect, InputGroup, NumericInput, Switch, Tag } from "@blueprintjs/core";
import { useEffect, useMemo, useRef, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, KubeObject, LogEvent, LogRequest } from "../../api/commands";
import { Channel } from "../../bridge";
import { noteError } from "../../lib/session";
import { ErrorCallout, useNotices } from "../ui";
import { type SinceChoice, sinceChoices, sinceOf } from "../../lib/logSince";

const maxLines = 100_000;
const lineHeight = 18;

export function containersOf(pod: KubeObject): string[] {
  const spec = (pod.spec ?? {}) as { containers?: { name: string }[]; initContainers?: { name: string }[] };
  return [...(spec.containers ?? []), ...(spec.initContainers ?? [])].map((c) => c.name);
}

interface ContainerState {
  restartCount?: number;
  state?: { waiting?: { reason?: string; message?: string }; running?: { startedAt?: string }; terminated?: { reason?: string } };
  lastState?: { terminated?: { reason?: string; exitCode?: number; finishedAt?: string } };
}

/** Where a container stands between runs: waiting to start again after it ended before. */
export function restartState(pod: KubeObject, container: string): { restarting: boolean; reason: string; restarts: number; attempt: string } {
  const status = (pod.status ?? {}) as { containerStatuses?: (ContainerState & { name: string })[]; initContainerStatuses?: (ContainerState & { name: string })[] };
  const c = [...(status.containerStatuses ?? []), ...(status.initContainerStatuses ?? [])].find((x) => x.name === container);
  const restarts = c?.restartCount ?? 0;
  const waiting = c?.state?.waiting;
  const restarting = !!waiting && (restarts > 0 || !!c?.lastState?.terminated);
  // A new run of the container is a new current log.
  const attempt = `${restarts}:${c?.state?.running?.startedAt ?? (waiting ? "waiting" : "")}`;
  return { restarting, reason: waiting?.reason ?? "", restarts, attempt };
}

export function PodLogs({ cluster, pod }: { cluster: ClusterRecord; pod: KubeObject }) {
  const containers = containersOf(pod);
  const [container, setContainer] = useState<string>(containers[0] ?? "");
  const between = restartState(pod, container);
  const [tail, setTail] = useState(500);
  const [follow, setFollow] = useState(true);
  const [timestamps, setTimestamps] = useState(false);
  const [previous, setPrevious] = useState(false);
  const [since, setSince] = useState<SinceChoice>("all");
  const [sinceLocal, setSinceLocal] = useState("");
  const { sinceSeconds, sinceTime } = sinceOf(since, sinceLocal);
  const [search, setSearch] = useState("");
  const [onlyMatches, setOnlyMatches] = useState(false);
  const [lines, setLines] = useState<string[]>([]);
  const [state, setState] = useState<"opening" | "streaming" | "ended">("opening");
  const [error, setError] = useState<unknown>(null);
  const [stick, setStick] = useState(true);
  const box = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 400 });
  const { fail, tell } = useNotices();

  useEffect(() => {
    let subscription: number | null = null;
    let closed = false;
    setLines([]);
    setError(null);
    setState("opening");
    const buffer: string[] = [];
    let flush = 0;
    const channel = new Channel<LogEvent>((event) => {
      if (event.type === "started") setState("streaming");
      else if (event.type === "end") setState("ended");
      else if (event.type === "error") {
        setError(event.error);
        setState("ended");
      } else {
        buffer.push(...event.lines);
        if (!flush)
          flush = requestAnimationFrame(() => {
            flush = 0;
            const batch = buffer.splice(0);
            setLines((old) => {
              const next = old.concat(batch);
              return next.length > maxLines ? next.slice(next.length - maxLines) : next;
            });
          });
      }
    });
    const request: LogRequest = {
      namespace: pod.metadata.namespace ?? "",
      pod: pod.metadata.name,
      container: container || null,
      previous,
      sinceSeconds,
      sinceTime,
      tailLines: tail,
      follow,
      timestamps,
    };
    api.podLogs(cluster.id, request, channel).then(
      (id) => {
        if (closed) void api.resourceUnwatch(id);
        else subscription = id;
      },
      (e) => {
        noteError(e);
        setError(e);
        setState("ended");
      },
    );
    return () => {
      closed = true;
      if (flush) cancelAnimationFrame(flush);
      channel.close();
      if (subscription !== null) void api.resourceUnwatch(subscription).catch(noteError);
    };
    // The current log opens again when a new run starts; the previous one stays as it is.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cluster.id, pod.metadata.namespace, pod.metadata.name, container, tail, follow, timestamps, previous, sinceSeconds, sinceTime, previous ? "" : between.attempt]);

  const needle = search.toLowerCase();
  const shown = useMemo(
    () => (onlyMatches && needle ? lines.filter((l) => l.toLowerCase().includes(needle)) : lines),
    [lines, onlyMatches, needle],
  );
  const matches = useMemo(() => (needle ? lines.reduce((n, l) => n + (l.toLowerCase().includes(needle) ? 1 : 0), 0) : 0), [lines, needle]);

  // New lines keep the view at the bottom unless the person scrolled up.
  useEffect(() => {
    const el = box.current;
    if (el && stick) el.scrollTop = el.scrollHeight;
  }, [shown, stick]);

  const first = Math.max(0, Math.floor(scroll.top / lineHeight) - 20);
  const last = Math.min(shown.length, Math.ceil((scroll.top + scroll.height) / lineHeight) + 20);
  const save = async () => {
    try {
      const path = await api.fileSaveText(`${pod.metadata.name}${container ? `-${container}` : ""}`, "log", lines.join("\n") + "\n");
      if (path) tell(`The log was saved to ${path}.`);
    } catch (e) {
      fail(e, "The log could not be saved");
    }
  };
  return (
    <div className="logs" data-testid="logs">
      <div className="panel-tools wrap">
        {containers.length > 1 && (
          <HTMLSelect value={container} onChange={(e) => setContainer(e.currentTarget.value)} options={containers} aria-label="Container" />
        )}
        <label className="inline-label">
          Tail
          <NumericInput value={tail} min={0} max={100000} stepSize={100} onValueChange={(v) => Number.isFinite(v) && setTail(v)} className="tail-input" />
        </label>
        <label className="inline-label">
          Since
          <HTMLSelect value={since} onChange={(e) => setSince(e.currentTarget.value as SinceChoice)} options={sinceChoices} data-testid="log-since" />
        </label>
        {since === "time" && (
          <InputGroup
            size="small"
            type="datetime-local"
            value={sinceLocal}
            onValueChange={setSinceLocal}
            aria-label="Since this local time"
            data-testid="log-since-time"
          />
        )}
        <Switch inline label="Follow" checked={follow} onChange={(e) => setFollow(e.currentTarget.checked)} data-testid="log-follow" />
        <Switch inline label="Timestamps" checked={timestamps} onChange={(e) => setTimestamps(e.currentTarget.checked)} />
        <Switch inline label="Previous run" checked={previous} onChange={(e) => setPrevious(e.currentTarget.checked)} />
        <InputGroup size="small" leftIcon="search" placeholder="Search" value={search} onValueChange={setSearch} />
        {needle && <Tag minimal>{matches} matching</Tag>}
        <Switch inline label="Only matches" checked={onlyMatches} onChange={(e) => setOnlyMatches(e.currentTarget.checked)} />
        <Button size="small" icon="floppy-disk" onClick={save} disabled={lines.length === 0}>
          Save
        </Button>
        <Tag minimal data-testid="log-state" intent={state === "streaming" ? "success" : "none"}>
          {state === "opening" ? "opening…" : state === "streaming" ? (follow ? "following" : "reading") : "ended"} · {lines.length} lines
        </Tag>
      </div>
      {between.restarting && !previous && (
        <Callout intent="warning" icon="refresh" data-testid="log-restarting">
          The container is restarting{between.reason ? ` (${between.reason})` : ""} after {between.restarts} restart
          {between.restarts === 1 ? "" : "s"}; the current run has {lines.length ? "only this output so far" : "no output yet"}.{" "}
          <Button size="small" intent="primary" onClick={() => setPrevious(true)} data-testid="log-previous">
            Show the previous run's log
          </Button>
        </Callout>
      )}
      {!(between.restarting && !previous) && <ErrorCallout error={error} title="The log could not be read" />}
      <div
        ref={box}
        className="log-lines mono"
        data-testid="log-lines"
        onScroll={(e) => {
          const el = e.currentTarget;
          setScroll({ top: el.scrollTop, height: el.clientHeight });
          setStick(el.scrollTop + el.clientHeight >= el.scrollHeight - lineHeight * 2);
        }}
      >
        <div className="vspace" style={{ height: shown.length * lineHeight }}>
          {shown.slice(first, last).map((line, i) => (
            <div
              key={first + i}
              className={`log-line${needle && line.toLowerCase().includes(needle) ? " match" : ""}`}
              style={{ transform: `translateY(${(first + i) * lineHeight}px)` }}
            >
              {line}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
