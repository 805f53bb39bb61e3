// The cluster-level pages of the resource browser beyond the kinds: health and news. The
// browser puts their sidebar entries and their pages in place with one line each.
import type { ClusterRecord } from "../../api/commands";
import type { ObjectRef } from "../../api/health";
import type { Page } from "../browser/Browser";
import { ClusterNews } from "../news/ClusterNews";
import { HealthPage } from "./HealthPage";

export function ClusterPagesNav({ page, setPage }: { page: Page; setPage: (p: Page) => void }) {
  return (
    <>
      <button
        className={`kind-item${page.at === "health" ? " selected" : ""}`}
        data-testid="page-health"
        onClick={() => setPage({ at: "health" })}
      >
        Health
      </button>
      <button
        className={`kind-item${page.at === "news" ? " selected" : ""}`}
        data-testid="page-news"
        onClick={() => setPage({ at: "news" })}
      >
        News
      </button>
    </>
  );
}

export function ClusterPages({
  cluster,
  page,
  openObject,
}: {
  cluster: ClusterRecord;
  page: Page;
  openObject: (ref: ObjectRef) => void;
}) {
  if (page.at === "health") return <HealthPage cluster={cluster} openObject={openObject} />;
  if (page.at === "news") return <ClusterNews cluster={cluster} />;
  return null;
}

