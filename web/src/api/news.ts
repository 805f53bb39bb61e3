// Typed wrappers of the news commands.
import { invoke } from "../bridge";

export interface NewsSource {
  id: string;
  name: string;
  url: string;
  general: boolean;
  components: string[];
}

export interface SourceStatus {
  source: NewsSource;
  builtIn: boolean;
  enabled: boolean;
  fetched: string | null;
  error: string | null;
  items: number;
}

export interface NewsItem {
  id: string;
  sourceId: string;
  sourceName: string;
  title: string;
  published: string | null;
  summary: string;
  hasLink: boolean;
  read: boolean;
}

export interface NewsReport {
  sources: SourceStatus[];
  general: NewsItem[];
}

export interface NewsComponent {
  name: string;
  keys: string[];
  versions: string[];
  place: string;
}

export interface ClusterNewsItem {
  item: NewsItem;
  category: "security" | "upgrade" | "feature" | "news";
  component: string;
  place: string;
  running: string | null;
  available: string | null;
}

export interface ClusterNewsReport {
  components: NewsComponent[];
  items: ClusterNewsItem[];
}

export const newsReport = (force: boolean) => invoke<NewsReport>("news_report", { force });
export const newsCluster = (id: string) => invoke<ClusterNewsReport>("news_cluster", { id });
export const newsMarkRead = (ids: string[]) => invoke<null>("news_mark_read", { ids });
export const newsOpen = (id: string) => invoke<null>("news_open", { id });
