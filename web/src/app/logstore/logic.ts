// What the log-store screens compute without the page: field of a refusal, the shown lines,
// the volume columns, queries and time ranges.
import type { LogLines, Series } from "./api";

export type FieldKey =
  | "kind"
  | "url"
  | "auth"
  | "caPem"
  | "caSecret"
  | "index"
  | "tenant"
  | "labelName"
  | "labelValue"
  | "found";

// Which field a refusal of the settings belongs to.
export function fieldOfMessage(message: string): FieldKey | null {
  if (/store address|https address|Credentials belong/.test(message)) return "url";
  if (/A log store is|Not a log store/.test(message)) return "kind";
  if (/CA bundle|CA certificate/.test(message)) return "caPem";
  if (/index pattern/.test(message)) return "index";
  if (/tenant/.test(message)) return "tenant";
  if (/cluster label/.test(message)) return "labelName";
  if (/names this cluster/.test(message)) return "labelValue";
  if (/Secret key|Kubernetes name|Secret .* (was not found|has no key)|may not read Secret/.test(message)) return "auth";
  if (/found store|Too many stores/.test(message)) return "found";
  return null;
}

export const maxShownLines = 5000;

export interface ShownLine {
  time: string;
  source: string;
  text: string;
  level: string;
}

const levelPattern = /\b(fatal|panic|error|err|warn|warning|info|debug|trace)\b/i;

export function levelOf(text: string): string {
  const m = levelPattern.exec(text.slice(0, 200));
  if (!m) return "";
  const word = m[1].toLowerCase();
  if (word === "err" || word === "panic" || word === "fatal") return "error";
  if (word === "warning") return "warn";
  return word;
}

/** Every stream's lines, newest first, each with its source, cut to 5,000. */
export function flattenLines(lines: LogLines): ShownLine[] {
  const out: ShownLine[] = [];
  for (const stream of lines.streams) {
    const source = [stream.namespace, stream.pod, stream.container].filter(Boolean).join("/") || stream.unit || stream.node;
    for (const line of stream.lines) {
      const space = line.indexOf(" ");
      const time = space > 0 ? line.slice(0, space) : "";
      const text = space > 0 ? line.slice(space + 1) : line;
      out.push({ time, source, text, level: levelOf(text) });
    }
  }
  out.sort((a, b) => (a.time < b.time ? 1 : a.time > b.time ? -1 : 0));
  return out.slice(0, maxShownLines);
}

export const levelColors: Record<string, string> = {
  error: "#e76a6e",
  fatal: "#e76a6e",
  critical: "#e76a6e",
  warn: "#f5a524",
  warning: "#f5a524",
  info: "#4c90f0",
  debug: "#8f99a8",
  trace: "#5f6b7c",
};

/** The chart's columns: the sorted times and, per series, its value at each time (null when none). */
export function alignSeries(series: Series[]): [number[], ...(number | null)[][]] {
  const times = [...new Set(series.flatMap((s) => s.points.map((p) => p[0])))].sort((a, b) => a - b);
  const index = new Map(times.map((t, i) => [t, i]));
  const columns = series.map((s) => {
    const column: (number | null)[] = new Array(times.length).fill(null);
    for (const [t, v] of s.points) column[index.get(t)!] = v;
    return column;
  });
  return [times, ...columns];
}

export function seriesName(s: Series): string {
  return s.labels.detected_level ?? s.labels.level ?? (Object.values(s.labels).join(", ") || "lines");
}

export interface PodFilter {
  namespace: string;
  pod: string;
}

export const ranges = [
  { label: "Last 15 minutes", seconds: 900 },
  { label: "Last hour", seconds: 3600 },
  { label: "Last 6 hours", seconds: 21600 },
  { label: "Last 24 hours", seconds: 86400 },
  { label: "Last 7 days", seconds: 604800 },
  { label: "Last 31 days", seconds: 2678400 },
];

export function rangeTimes(seconds: number, now = Date.now()): { start: string; end: string } {
  const end = new Date(Math.floor(now / 1000) * 1000);
  return { start: new Date(end.getTime() - seconds * 1000).toISOString(), end: end.toISOString() };
}

const quote = (value: string) => JSON.stringify(value);

/** The LogQL selector of a pod, or of every stream with a namespace. */
export function lokiQueryFor(filter: PodFilter | null): string {
  if (!filter) return '{namespace=~".+"}';
  return `{namespace=${quote(filter.namespace)}, pod=${quote(filter.pod)}}`;
}

/** The stream selector of a LogQL query (its first {...}), for the volume. */
export function selectorOf(expr: string): string | null {
  const m = /\{[^}]*\}/.exec(expr);
  return m ? m[0] : null;
}

/** The volume step for a range: about 120 bars. */
export const volumeStep = (seconds: number) => Math.max(1, Math.floor(seconds / 120));
