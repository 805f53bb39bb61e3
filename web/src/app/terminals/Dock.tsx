// The bottom dock of the workspace: console tabs (exec sessions, node shells, local
// terminals) that stay open while the person browses, resizable by its top edge and
// maximisable. Ctrl+Shift+T opens a terminal on the current cluster, Ctrl+PageUp and
// Ctrl+PageDown switch tabs, Ctrl+Shift+W closes the tab. Other screens open tabs through
// `useDock()`.
import { Button, Menu, MenuItem, Popover, Tag } from "@blueprintjs/core";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ClusterRecord, NodeShellInfo, TerminalProfile } from "../../api/commands";
import { environmentIntent, environmentLabel } from "../clusters/env";
import { profileLabel, terminalDriver } from "./drivers";
import type { SessionDriver, SessionState } from "./session";
import { TerminalView, isDockShortcut } from "./TerminalView";
import "./dock.css";
import { nextTab, type TabKind } from "./tabs";

export interface DockTabSpec {
  kind: TabKind;
  title: string;
  cluster: Pick<ClusterRecord, "id" | "name" | "environment">;
  driver: SessionDriver<unknown>;
  /** Shown above the console, such as a node shell's pod and image. */
  note?: string;
}

interface DockTab extends DockTabSpec {
  key: number;
  state: SessionState;
  info?: NodeShellInfo;
}

interface DockApi {
  open(tab: DockTabSpec): void;
  openTerminal(cluster: ClusterRecord, namespace: string | null, profile?: TerminalProfile): void;
}

interface DockState {
  tabs: DockTab[];
  active: number | null;
  open: boolean;
  setOpen(o: boolean): void;
  setActive(k: number): void;
  close(k: number): void;
  update(k: number, change: Partial<DockTab>): void;
  cluster: ClusterRecord | null;
  newTerminal(p: TerminalProfile): void;
}

const DockContext = createContext<DockApi>({ open: () => {}, openTerminal: () => {} });
const DockStateContext = createContext<DockState | null>(null);
export const useDock = () => useContext(DockContext);

const profiles: TerminalProfile[] = [{ kind: "cmd" }, { kind: "powerShell" }];
let nextKey = 1;

/** Holds the tabs for the whole workspace; `cluster` is the one shown, for new terminals. */
export function DockProvider({ cluster, children }: { cluster: ClusterRecord | null; children: ReactNode }) {
  const namespace = cluster?.defaultNamespace ?? null;
  const [tabs, setTabs] = useState<DockTab[]>([]);
  const [active, setActive] = useState<number | null>(null);
  const [open, setOpen] = useState(true);

  const openTab = useCallback((spec: DockTabSpec) => {
    const key = nextKey++;
    setTabs((t) => [...t, { ...spec, key, state: { at: "connecting" } }]);
    setActive(key);
    setOpen(true);
  }, []);
  const openTerminal = useCallback(
    (c: ClusterRecord, ns: string | null, profile: TerminalProfile = { kind: "cmd" }) =>
      openTab({
        kind: "terminal",
        title: `${profileLabel(profile)} · ${c.name}`,
        cluster: c,
        driver: terminalDriver({ clusterId: c.id, namespace: ns || null, profile }),
      }),
    [openTab],
  );
  const close = useCallback((key: number) => {
    setTabs((t) => {
      const at = t.findIndex((x) => x.key === key);
      const rest = t.filter((x) => x.key !== key);
      setActive((a) => (a === key ? (rest[Math.min(at, rest.length - 1)]?.key ?? null) : a));
      return rest;
    });
  }, []);
  const update = useCallback(
    (key: number, change: Partial<DockTab>) => setTabs((t) => t.map((x) => (x.key === key ? { ...x, ...change } : x))),
    [],
  );
  const api = useMemo(() => ({ open: openTab, openTerminal }), [openTab, openTerminal]);

  // The window's shortcuts; the console lets them through (TerminalView).
  const current = useRef({ tabs, active, cluster, namespace });
  current.current = { tabs, active, cluster, namespace };
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const { tabs: t, active: a, cluster: c, namespace: ns } = current.current;
      if (e.ctrlKey && e.shiftKey && e.key.toUpperCase() === "T" && c) {
        e.preventDefault();
        openTerminal(c, ns);
      } else if (e.ctrlKey && (e.key === "PageUp" || e.key === "PageDown") && t.length > 0) {
        e.preventDefault();
        setActive(nextTab(t.map((x) => x.key), a, e.key === "PageDown" ? 1 : -1));
        setOpen(true);
      } else if (e.ctrlKey && e.shiftKey && e.key.toUpperCase() === "W" && a !== null) {
        e.preventDefault();
        close(a);
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [openTerminal, close]);

  const state: DockState = {
    tabs,
    active,
    open,
    setOpen,
    setActive,
    close,
    update,
    cluster,
    newTerminal: (p) => cluster && openTerminal(cluster, namespace, p),
  };
  return (
    <DockContext.Provider value={api}>
      <DockStateContext.Provider value={state}>{children}</DockStateContext.Provider>
    </DockContext.Provider>
  );
}

export function Dock() {
  const dockState = useContext(DockStateContext);
  if (!dockState) return null;
  return <DockPanel {...dockState} />;
}

function DockPanel({ tabs, active, open, setOpen, setActive, close, update, cluster, newTerminal }: DockState) {
  const [height, setHeight] = useState(320);
  const [maximised, setMaximised] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = panel.current;
    if (!el) return;
    const shownNow = open && tabs.length > 0;
    el.style.height = maximised && shownNow ? "" : `${height}px`;
    // The browser gives way to a maximised dock (the engine has no :has() selector).
    el.parentElement?.classList.toggle("dock-maximised", maximised && shownNow);
  }, [height, maximised, open, tabs.length]);
  if (tabs.length === 0 && !cluster) return null;

  const drag = (e: React.PointerEvent) => {
    e.preventDefault();
    const startY = e.clientY;
    const startHeight = panel.current?.offsetHeight ?? height;
    const move = (m: PointerEvent) => setHeight(Math.max(120, Math.min(window.innerHeight - 160, startHeight + startY - m.clientY)));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    setMaximised(false);
  };
  const shown = open && tabs.length > 0;
  return (
    <div
      className={`dock${shown ? " is-open" : ""}${maximised && shown ? " is-maximised" : ""}`}
      data-testid="dock"
      ref={panel}
      // Escape and other keys in a console belong to the shell, not to the screens behind.
      onKeyDown={(e) => {
        if (!isDockShortcut(e.nativeEvent)) e.stopPropagation();
      }}
    >
      {shown && <div className="dock-grip" onPointerDown={drag} title="Drag to resize" />}
      <div className="dock-head">
        <Button
          size="small"
          variant="minimal"
          icon={shown ? "chevron-down" : "chevron-up"}
          aria-label={shown ? "Hide the dock" : "Show the dock"}
          disabled={tabs.length === 0}
          onClick={() => setOpen(!shown)}
        />
        <div className="dock-tabs" role="tablist">
          {tabs.map((t) => (
            <div
              key={t.key}
              role="tab"
              aria-selected={t.key === active}
              className={`dock-tab${t.key === active ? " selected" : ""}`}
              data-testid={`dock-tab-${t.kind}`}
              onClick={() => {
                setActive(t.key);
                setOpen(true);
              }}
            >
              <span className={`dock-dot is-${t.state.at}`} />
              {t.cluster.environment === "prod" && (
                <Tag minimal intent={environmentIntent[t.cluster.environment]}>
                  {environmentLabel[t.cluster.environment]}
                </Tag>
              )}
              <span className="dock-tab-title">{t.title}</span>
              <Button
                size="small"
                variant="minimal"
                icon="cross"
                aria-label={`Close ${t.title}`}
                onClick={(e) => {
                  e.stopPropagation();
                  close(t.key);
                }}
              />
            </div>
          ))}
        </div>
        <Popover
          placement="top-start"
          content={
            <Menu>
              {profiles.map((p) => (
                <MenuItem key={p.kind} text={profileLabel(p)} onClick={() => newTerminal(p)} />
              ))}
            </Menu>
          }
          disabled={!cluster}
        >
          <Button size="small" variant="minimal" icon="plus" data-testid="dock-new-terminal" disabled={!cluster} title="New terminal on this cluster (Ctrl+Shift+T)">
            Terminal
          </Button>
        </Popover>
        <span className="spacer" />
        {shown && (
          <Button
            size="small"
            variant="minimal"
            icon={maximised ? "minimize" : "maximize"}
            aria-label={maximised ? "Restore the dock" : "Maximise the dock"}
            data-testid="dock-maximise"
            onClick={() => setMaximised(!maximised)}
          />
        )}
      </div>
      {tabs.length > 0 && (
        <div className="dock-body" hidden={!shown}>
          {tabs.map((t) => (
            <div key={t.key} className="dock-page" hidden={t.key !== active}>
              {(t.note || t.info) && (
                <div className="dock-note muted mono" data-testid="dock-note">
                  {t.info ? `Pod ${t.info.pod} in ${t.info.namespace} · image ${t.info.image}` : t.note}
                </div>
              )}
              <TerminalView
                driver={t.driver}
                active={shown && t.key === active}
                testId={`terminal-${t.kind}`}
                onState={(state) => update(t.key, { state })}
                onInfo={(info) => update(t.key, { info: info as NodeShellInfo })}
              />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
