// The log-store page of the resource browser: the explorer and the store settings of the cluster.
import { Tab, Tabs } from "@blueprintjs/core";
import { useState } from "react";
import type { ClusterRecord } from "../../api/commands";
import { LogExplorer } from "./LogExplorer";
import type { PodFilter } from "./logic";
import { StoreSettings } from "./StoreSettings";
import "./logstore.css";

export function LogStorePage({ cluster, pod }: { cluster: ClusterRecord; pod?: PodFilter | null }) {
  const [tab, setTab] = useState<string>("explorer");
  const [generation, setGeneration] = useState(0);
  return (
    <div className="logstore-page" data-testid="logstore-page">
      <Tabs
        id="logstore-tabs"
        selectedTabId={tab}
        onChange={(next) => {
          setTab(String(next));
          // The explorer lists the stores again after the settings changed.
          if (next === "explorer") setGeneration((g) => g + 1);
        }}
      >
        <Tab
          id="explorer"
          title="Explorer"
          data-testid="tab-explorer"
          panel={<LogExplorer key={`${generation}-${pod?.namespace}/${pod?.pod}`} cluster={cluster} pod={pod} />}
        />
        <Tab id="settings" title="Store settings" data-testid="tab-store-settings" panel={<StoreSettings cluster={cluster} />} />
      </Tabs>
    </div>
  );
}
