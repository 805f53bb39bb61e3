// The cluster-level pages of the resource browser beyond the kinds: health and news. The
// browser puts their sidebar entries and their pages in place with one line each.
import { useCallback } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, DiscoveredKind, KubeObject } from "../../api/commands";
import type { ObjectRef } from "../../api/health";
import type { Page } from "../browser/Browser";
import { useNotices } from "../ui";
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

/** Opens the object a finding names in the browser: its kind's list with its detail. */
export function useOpenObject(
  cluster: ClusterRecord,
  kinds: DiscoveredKind[] | null,
  show: (kind: DiscoveredKind, object: KubeObject) => void,
): (ref: ObjectRef) => void {
  const { fail } = useNotices();
  return useCallback(
    (ref: ObjectRef) => {
      const candidates = (kinds ?? []).filter((k) => k.kind === ref.kind);
      const kind = candidates.find((k) => k.group === "" || k.group === "apps" || k.group === "batch") ?? candidates[0];
      if (!kind) {
        fail(`This cluster serves no kind ${ref.kind}.`, "The object cannot be opened");
        return;
      }
      api
        .resourceList(cluster.id, { group: kind.group, version: kind.version, kind: kind.kind, plural: kind.plural, namespaced: kind.namespaced }, {
          namespace: kind.namespaced ? ref.namespace : null,
          fieldSelector: `metadata.name=${ref.name}`,
        })
        .then(
          (list) => {
            const object = list.find((o) => o.metadata.name === ref.name);
            if (object) show(kind, object);
            else fail(`${ref.kind} ${ref.name} no longer exists.`, "The object cannot be opened");
          },
          (e) => fail(e, "The object could not be read"),
        );
    },
    [cluster.id, kinds, show, fail],
  );
}

