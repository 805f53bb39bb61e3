import { Callout, Tag } from "@blueprintjs/core";
import { appInfo, type AppInfo } from "../api/commands";
import logoUrl from "../assets/velor-logo.png";
import { ClusterList } from "./ClusterList";
import { useCommand, type CommandState } from "./useCommand";

function Header({ info }: { info: CommandState<AppInfo> }) {
  return (
    <header className="app-header">
      <img className="app-logo" src={logoUrl} alt="" />
      <span className="app-name">Velor</span>
      {info.status === "done" && (
        <Tag minimal round data-testid="version">
          {info.value.version}
        </Tag>
      )}
    </header>
  );
}

function StatusBar({ info }: { info: CommandState<AppInfo> }) {
  let text = "";
  if (info.status === "done") text = `Logs: ${info.value.logDir}`;
  else if (info.status === "failed") text = info.error;
  return (
    <footer className="status-bar mono" data-testid="log-dir">
      {text}
    </footer>
  );
}

export function App() {
  const [info] = useCommand(appInfo);
  return (
    <div className="app">
      <Header info={info} />
      <main className="app-main">
        <Callout className="welcome" icon={null}>
          Velor keeps your clusters in one place. Import a kubeconfig file to get started.
        </Callout>
        <ClusterList />
      </main>
      <StatusBar info={info} />
    </div>
  );
}
