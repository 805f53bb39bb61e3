// The news page of a cluster: the news matched to what runs in it (with the component and
// versions), and the news report of every source grouped by source, with unread marks,
// "mark all read" and a refresh that names the sources that failed.
import { Button, Callout, Card, Spinner, Tab, Tabs, Tag } from "@blueprintjs/core";
import { type ReactNode, useCallback, useEffect, useState } from "react";
import type { ClusterRecord } from "../../api/commands";
import type { ClusterNewsReport, NewsItem, NewsReport } from "../../api/news";
import * as news from "../../api/news";
import { failedSources, groupBySource, markedRead, publishedText } from "../../lib/news";
import { ErrorCallout, useNotices } from "../ui";

const categoryIntent = { security: "danger", upgrade: "primary", feature: "success", news: "none" } as const;

export function ClusterNews({ cluster }: { cluster: ClusterRecord }) {
  const [tab, setTab] = useState<"cluster" | "all">("cluster");
  const [report, setReport] = useState<NewsReport | null>(null);
  const [reportError, setReportError] = useState<unknown>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [clusterNews, setClusterNews] = useState<ClusterNewsReport | null>(null);
  const [clusterError, setClusterError] = useState<unknown>(null);
  const { fail } = useNotices();

  const readReport = useCallback(async (force: boolean) => {
    setRefreshing(true);
    setReportError(null);
    try {
      setReport(await news.newsReport(force));
    } catch (e) {
      setReportError(e);
    } finally {
      setRefreshing(false);
    }
  }, []);
  const readCluster = useCallback(() => {
    setClusterError(null);
    news.newsCluster(cluster.id).then(setClusterNews, setClusterError);
  }, [cluster.id]);
  // The cluster's news works on what the report has cached: the report is read first.
  useEffect(() => {
    void readReport(false).then(readCluster);
  }, [readReport, readCluster]);

  const mark = (ids: string[]) => {
    const set = new Set(ids);
    setReport((r) => r && { ...r, general: markedRead(r.general, set) });
    setClusterNews((c) => c && { ...c, items: c.items.map((i) => (set.has(i.item.id) ? { ...i, item: { ...i.item, read: true } } : i)) });
  };
  const markRead = async (ids: string[]) => {
    if (ids.length === 0) return;
    try {
      await news.newsMarkRead(ids);
      mark(ids);
    } catch (e) {
      fail(e, "The news could not be marked read");
    }
  };
  const open = async (item: NewsItem) => {
    try {
      await news.newsOpen(item.id);
      mark([item.id]);
    } catch (e) {
      fail(e, "The news item could not be opened");
    }
  };

  const failed = report ? failedSources(report.sources) : [];
  const unreadGeneral = report ? report.general.filter((i) => !i.read).map((i) => i.id) : [];
  const unreadCluster = clusterNews ? clusterNews.items.filter((i) => !i.item.read).map((i) => i.item.id) : [];
  return (
    <div className="news-page" data-testid="news-page">
      <div className="list-head">
        <h3>News</h3>
        <span className="spacer" />
        <Button
          size="small"
          icon="refresh"
          loading={refreshing}
          data-testid="news-refresh"
          onClick={() => void readReport(true).then(readCluster)}
        >
          Refresh
        </Button>
        <Button
          size="small"
          icon="tick"
          data-testid="news-mark-all"
          disabled={(tab === "all" ? unreadGeneral : unreadCluster).length === 0}
          onClick={() => void markRead(tab === "all" ? unreadGeneral : unreadCluster)}
        >
          Mark all read
        </Button>
      </div>
      <ErrorCallout error={reportError} title="The news could not be read" />
      {failed.length > 0 && (
        <Callout intent="warning" className="compact-callout" data-testid="news-failed" title="Some sources could not be read">
          <ul className="plain-list">
            {failed.map((s) => (
              <li key={s.source.id}>
                <strong>{s.source.name}</strong>: {s.error}
              </li>
            ))}
          </ul>
        </Callout>
      )}
      <Tabs id="news-tabs" selectedTabId={tab} onChange={(id) => setTab(id as typeof tab)}>
        <Tab id="cluster" title={`For ${cluster.name}${unreadCluster.length ? ` (${unreadCluster.length})` : ""}`} />
        <Tab id="all" title={`All news${unreadGeneral.length ? ` (${unreadGeneral.length})` : ""}`} data-testid="news-tab-all" />
      </Tabs>
      {tab === "cluster" && (
        <>
          <ErrorCallout error={clusterError} title="The cluster's components could not be read" />
          {!clusterNews && !clusterError && <Spinner size={20} />}
          {clusterNews && (
            <>
              <div className="news-components muted">
                {clusterNews.components.map((c) => (
                  <Tag key={`${c.name}-${c.place}`} minimal className="news-component">
                    {c.name} {c.versions.join(", ")} <span className="muted">({c.place})</span>
                  </Tag>
                ))}
              </div>
              {clusterNews.items.length === 0 && <p className="muted">No news concerns what runs in this cluster.</p>}
              {clusterNews.items.map((c) => (
                <NewsEntry
                  key={c.item.id}
                  item={c.item}
                  onOpen={open}
                  onRead={(i) => void markRead([i.id])}
                  extra={
                    <>
                      <Tag minimal intent={categoryIntent[c.category]}>{c.category}</Tag>{" "}
                      <span className="muted" data-testid="news-matched">
                        {c.component} ({c.place}){c.running && c.available ? `: ${c.running} → ${c.available}` : ""}
                      </span>
                    </>
                  }
                />
              ))}
            </>
          )}
        </>
      )}
      {tab === "all" && (
        <>
          {!report && !reportError && <Spinner size={20} />}
          {report && report.general.length === 0 && <p className="muted">No news yet.</p>}
          {report &&
            groupBySource(report.general, report.sources).map((g) => (
              <Card key={g.sourceId} className="news-source" data-testid={`news-source-${g.sourceId}`}>
                <h4>
                  {g.sourceName} {g.unread > 0 && <Tag minimal intent="primary">{g.unread} unread</Tag>}
                  {g.status?.fetched && <span className="muted news-fetched"> read {new Date(g.status.fetched).toLocaleString()}</span>}
                </h4>
                {g.items.map((i) => (
                  <NewsEntry key={i.id} item={i} onOpen={open} onRead={(x) => void markRead([x.id])} />
                ))}
              </Card>
            ))}
        </>
      )}
    </div>
  );
}

function NewsEntry({
  item,
  onOpen,
  onRead,
  extra,
}: {
  item: NewsItem;
  onOpen: (i: NewsItem) => void;
  onRead: (i: NewsItem) => void;
  extra?: ReactNode;
}) {
  return (
    <div className={`news-item${item.read ? " read" : " unread"}`} data-testid="news-item" data-read={item.read ? "yes" : "no"}>
      <div className="news-item-head">
        {!item.read && <span className="unread-dot" title="Unread" />}
        {item.hasLink ? (
          <a href="#" className="news-title" onClick={(e) => { e.preventDefault(); onOpen(item); }}>
            {item.title}
          </a>
        ) : (
          <span className="news-title">{item.title}</span>
        )}
        <span className="muted">{publishedText(item.published)}</span>
        <span className="spacer" />
        {!item.read && (
          <Button size="small" variant="minimal" icon="tick" onClick={() => onRead(item)} aria-label="Mark read" />
        )}
      </div>
      {extra && <div className="news-item-extra">{extra}</div>}
      {item.summary && <div className="news-summary">{item.summary}</div>}
    </div>
  );
}
