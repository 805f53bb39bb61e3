// The window: the sign-in screens until a session is open, then the cluster rail, the
// resource browser of the chosen cluster and the tools (preferences, notes, audit log).
import { Button, Spinner, Tag } from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import * as api from "../api/commands";
import type { AccountStatus, AppInfo, ClusterRecord } from "../api/commands";
import logoUrl from "../assets/velor-logo.png";
import { onSessionEnd } from "../lib/session";
import { AuthScreen } from "./auth/AuthScreen";
import { Browser } from "./browser/Browser";
import { ClusterRail } from "./clusters/ClusterRail";
import { Dock, DockProvider } from "./terminals/Dock";
import { ToolsDialog, type Tool } from "./tools/Tools";
import { ErrorCallout, NoticeArea, useNotices } from "./ui";
import { useCommand } from "./useCommand";

export function App() {
  const [info] = useCommand(api.appInfo);
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = useCallback(() => {
    api.accountStatus().then(setStatus, setError);
  }, []);
  useEffect(load, [load]);
  // The session's end, seen by a refused command or by its expiry, returns to sign-in.
  useEffect(() => onSessionEnd(load), [load]);
  useEffect(() => {
    if (!status?.signedIn || !status.sessionUntil) return;
    const ms = status.sessionUntil * 1000 - Date.now();
    const timer = setTimeout(load, Math.max(1000, Math.min(ms + 500, 2 ** 31 - 1)));
    return () => clearTimeout(timer);
  }, [status, load]);

  let body;
  if (error) body = <ErrorCallout error={error} title="The account could not be read" />;
  else if (!status) body = <Spinner />;
  else if (!status.signedIn || status.needsNewAuthenticator)
    body = <AuthScreen status={status} onSignedIn={setStatus} />;
  else body = <Workspace status={status} onSignedOut={load} />;
  return (
    <NoticeArea>
      <div className="app bp6-dark">
        <header className="app-header">
          <img className="app-logo" src={logoUrl} alt="" />
          <span className="app-name">Velor</span>
          {info.status === "done" && (
            <Tag minimal round data-testid="version">
              {info.value.version}
            </Tag>
          )}
        </header>
        <main className="app-body">{body}</main>
        <StatusBar info={info.status === "done" ? info.value : null} failed={info.status === "failed" ? info.error : null} />
      </div>
    </NoticeArea>
  );
}

function StatusBar({ info, failed }: { info: AppInfo | null; failed: string | null }) {
  return (
    <footer className="status-bar mono" data-testid="log-dir">
      {info ? `Logs: ${info.logDir}` : failed ?? ""}
    </footer>
  );
}

function Workspace({ status, onSignedOut }: { status: AccountStatus; onSignedOut: () => void }) {
  const [clusters, setClusters] = useState<ClusterRecord[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [tool, setTool] = useState<Tool | null>(null);
  const { fail } = useNotices();
  const reload = useCallback(async () => {
    try {
      const list = await api.clustersList();
      setClusters(list);
      setSelected((s) => (s && list.some((c) => c.id === s) ? s : (list[0]?.id ?? null)));
    } catch (e) {
      fail(e, "The cluster list could not be read");
    }
  }, [fail]);
  useEffect(() => {
    void reload();
  }, [reload]);
  const cluster = clusters?.find((c) => c.id === selected) ?? null;
  return (
    <div className="workspace">
      <div className="user-bar">
        <span className="muted" data-testid="user">
          {status.profile?.firstName} {status.profile?.lastName}
        </span>
        <Button size="small" variant="minimal" icon="cog" onClick={() => setTool("preferences")}>
          Preferences
        </Button>
        <Button size="small" variant="minimal" icon="annotation" onClick={() => setTool("notes")}>
          Notes
        </Button>
        <Button size="small" variant="minimal" icon="history" onClick={() => setTool("audit")}>
          Audit log
        </Button>
        <Button size="small" variant="minimal" icon="updated" data-testid="open-updates" onClick={() => setTool("updates")}>
          Updates
        </Button>
        <Button
          size="small"
          variant="minimal"
          icon="log-out"
          data-testid="sign-out"
          onClick={() => api.accountSignOut().then(onSignedOut, (e) => fail(e, "Signing out failed"))}
        >
          Sign out
        </Button>
      </div>
      <DockProvider cluster={cluster}>
      <div className="workspace-main">
        <ClusterRail
          clusters={clusters}
          selected={selected}
          onSelect={setSelected}
          onChanged={reload}
        />
        <section className="content">
          {cluster ? (
            <Browser key={cluster.id} cluster={cluster} />
          ) : (
            clusters && (
              <div className="empty-state" data-testid="no-clusters">
                <h2>No clusters yet</h2>
                <p className="muted">Import a kubeconfig file to add your first cluster.</p>
              </div>
            )
          )}
        </section>
      </div>
      <Dock />
      </DockProvider>
      {tool && <ToolsDialog tool={tool} onClose={() => setTool(null)} cluster={cluster} accountUser={status.profile?.userName ?? null} />}
    </div>
  );
}
