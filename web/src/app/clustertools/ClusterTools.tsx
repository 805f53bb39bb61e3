// The cluster-level pages of the browser's sidebar beside the kinds: port forwards, Helm
// releases and charts, Argo CD applications.
import type { ClusterRecord } from "../../api/commands";
import { ForwardsPage } from "../forwards/Forwards";

export type ToolPage = { at: "forwards" };

const tools: { at: ToolPage["at"]; title: string }[] = [{ at: "forwards", title: "Port forwards" }];

export function ToolsSection({ page, setPage }: { page: { at: string }; setPage: (p: ToolPage) => void }) {
  return (
    <div className="kind-group">
      <div className="kind-group-title">Tools</div>
      {tools.map((t) => (
        <button key={t.at} data-testid={`page-${t.at}`} className={`kind-item${page.at === t.at ? " selected" : ""}`} onClick={() => setPage({ at: t.at })}>
          {t.title}
        </button>
      ))}
    </div>
  );
}

export function ToolPages({ page, cluster }: { page: { at: string }; cluster: ClusterRecord }) {
  switch (page.at) {
    case "forwards":
      return <ForwardsPage cluster={cluster} />;
    default:
      return null;
  }
}
