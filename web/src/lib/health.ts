// The health page's logic without React: findings of a report flattened and grouped by
// category and namespace, the page's filters, and the acceptance a person builds from a
// finding with its scope, end date and reason (checked as the backend checks it).
import type { AcceptScope, Acceptance, Category, Finding, HealthReport, ObjectRef, Severity } from "../api/health";

export const categories: Category[] = ["workloads", "pods", "nodes", "network", "storage", "security"];
export const severities: Severity[] = ["critical", "warning", "info"];
const severityRank: Record<Severity, number> = { critical: 0, warning: 1, info: 2 };

/** One finding of the report, with what its group says about its rule. */
export interface FindingRow {
  id: string;
  rule: string;
  title: string;
  severity: Severity;
  category: Category;
  suggestion: string;
  object: ObjectRef;
  container: string | null;
  detail: string;
  facts: { label: string; value: string }[];
  since: string | null;
}

export interface NamespaceGroup {
  /** null: objects that belong to no namespace */
  namespace: string | null;
  rows: FindingRow[];
}

export interface CategoryGroup {
  category: Category;
  critical: number;
  warnings: number;
  namespaces: NamespaceGroup[];
}

/** The report's findings (accepted and excluded ones are already left out) as rows. */
export function findingRows(report: HealthReport, findings: Finding[]): FindingRow[] {
  const byId = new Map(findings.map((f) => [f.id, f]));
  const rows: FindingRow[] = [];
  for (const g of report.groups) {
    for (const item of g.items) {
      const f = byId.get(item.id);
      rows.push({
        id: item.id,
        rule: g.rule,
        title: g.title,
        severity: f?.severity ?? g.severity,
        category: g.category,
        suggestion: g.suggestion,
        object: item.object,
        container: item.container,
        detail: item.detail,
        facts: f?.facts ?? [],
        since: f?.since ?? null,
      });
    }
  }
  return rows;
}

export interface FindingFilter {
  severities: Severity[];
  category: Category | null;
  namespace: string | null;
  text: string;
}

export const noFilter: FindingFilter = { severities: [...severities], category: null, namespace: null, text: "" };

export function filterRows(rows: FindingRow[], filter: FindingFilter): FindingRow[] {
  const words = filter.text.toLowerCase().split(/\s+/).filter(Boolean);
  return rows.filter((r) => {
    if (!filter.severities.includes(r.severity)) return false;
    if (filter.category && r.category !== filter.category) return false;
    if (filter.namespace !== null && (r.object.namespace ?? "") !== filter.namespace) return false;
    if (words.length === 0) return true;
    const hay = [r.title, r.rule, r.detail, r.object.kind, r.object.name, r.object.namespace ?? "", r.container ?? ""]
      .join(" ")
      .toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

/** Rows grouped by category (those with critical findings first, else in the report's order), then by namespace (by name, cluster-wide
 * objects first); inside, the most severe first, then by object. */
export function groupRows(rows: FindingRow[]): CategoryGroup[] {
  const out: CategoryGroup[] = [];
  for (const category of categories) {
    const inCategory = rows.filter((r) => r.category === category);
    if (inCategory.length === 0) continue;
    const namespaces = new Map<string | null, FindingRow[]>();
    for (const r of inCategory) {
      const key = r.object.namespace ?? null;
      namespaces.set(key, [...(namespaces.get(key) ?? []), r]);
    }
    out.push({
      category,
      critical: inCategory.filter((r) => r.severity === "critical").length,
      warnings: inCategory.filter((r) => r.severity === "warning").length,
      namespaces: [...namespaces]
        .sort(([a], [b]) => (a === null ? -1 : b === null ? 1 : a.localeCompare(b)))
        .map(([namespace, list]) => ({
          namespace,
          rows: list.sort(
            (a, b) =>
              severityRank[a.severity] - severityRank[b.severity] ||
              a.object.name.localeCompare(b.object.name) ||
              a.rule.localeCompare(b.rule),
          ),
        })),
    });
  }
  return out.sort((a, b) => Number(b.critical > 0) - Number(a.critical > 0));
}

// ---- acceptances --------------------------------------------------------------------------

export type ScopeChoice = "object" | "namespace" | "rule";

export interface AcceptDraft {
  scope: ScopeChoice;
  namespace: string;
  until: string;
  reason: string;
}

export function draftFor(row: FindingRow): AcceptDraft {
  return { scope: "object", namespace: row.object.namespace ?? "", until: "", reason: "" };
}

const patternMessage = (entry: string) => `"${entry}" is not a namespace name (a trailing * is allowed).`;

/** The check of one namespace pattern; null when it passes. */
export function namespacePatternProblem(entry: string): string | null {
  const name = entry.endsWith("*") ? entry.slice(0, -1) : entry;
  return /^[a-z0-9-]{1,63}$/.test(name) ? null : patternMessage(entry);
}

function isCalendarDate(text: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === mo - 1 && date.getUTCDate() === d;
}

/** The problems of a draft by field, in the backend's words; empty when it may be sent. */
export function draftProblems(draft: AcceptDraft): Partial<Record<"reason" | "until" | "namespace", string>> {
  const problems: Partial<Record<"reason" | "until" | "namespace", string>> = {};
  const reason = draft.reason.trim();
  if (reason.length === 0 || [...reason].length > 500) problems.reason = "Say why it is accepted (up to 500 characters).";
  if (draft.until && !isCalendarDate(draft.until)) problems.until = "The end date is YYYY-MM-DD.";
  if (draft.scope === "namespace") {
    const problem = namespacePatternProblem(draft.namespace.trim());
    if (problem) problems.namespace = problem;
  }
  return problems;
}

export function scopeOf(row: FindingRow, draft: AcceptDraft): AcceptScope {
  switch (draft.scope) {
    case "object":
      return { scope: "object", kind: row.object.kind, namespace: row.object.namespace, name: row.object.name };
    case "namespace":
      return { scope: "namespace", namespace: draft.namespace.trim() };
    case "rule":
      return { scope: "rule" };
  }
}

/** The argument of health_accept; id and created are set by the backend. */
export function acceptanceOf(row: FindingRow, draft: AcceptDraft): Acceptance {
  return {
    id: "",
    rule: row.rule,
    title: row.title,
    ...scopeOf(row, draft),
    reason: draft.reason.trim(),
    until: draft.until || null,
    created: "",
  };
}

/** Whether an acceptance covers a finding on the given UTC day (YYYY-MM-DD). */
export function covers(acceptance: Acceptance, row: Pick<FindingRow, "rule" | "object">, today: string): boolean {
  if (acceptance.rule !== row.rule) return false;
  if (acceptance.until !== null && acceptance.until < today) return false;
  switch (acceptance.scope) {
    case "rule":
      return true;
    case "namespace":
      return row.object.namespace === acceptance.namespace;
    case "object":
      return (
        acceptance.kind === row.object.kind &&
        acceptance.name === row.object.name &&
        (acceptance.namespace ?? null) === (row.object.namespace ?? null)
      );
  }
}

export function scopeText(a: AcceptScope): string {
  switch (a.scope) {
    case "rule":
      return "the whole cluster";
    case "namespace":
      return `namespace ${a.namespace}`;
    case "object":
      return `${a.kind} ${a.namespace ? `${a.namespace}/` : ""}${a.name}`;
  }
}

export function utcToday(now = new Date()): string {
  return now.toISOString().slice(0, 10);
}

export function gradeIntent(score: number): "success" | "warning" | "danger" {
  return score >= 80 ? "success" : score >= 60 ? "warning" : "danger";
}

// ---- health preferences -------------------------------------------------------------------

/** The non-empty lines of a text field, trimmed. */
export function linesOf(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);
}

function registryProblem(entry: string): string | null {
  const clean = entry.replace(/\/+$/, "");
  if (clean === "") return null;
  const ok = new TextEncoder().encode(clean).length <= 255 && !clean.includes("://") && /^[A-Za-z0-9\-./:_]+$/.test(clean);
  return ok ? null : `"${clean}" is not a registry (like ${exampleRegistry}, without https://).`;
}

export const exampleRegistry = "registry.example.com";

/** The first problem of each list, in the backend's words. */
export function healthPrefsProblems(prefs: { excluded: string[]; registries: string[] }): { excluded?: string; registries?: string } {
  const out: { excluded?: string; registries?: string } = {};
  if (prefs.excluded.length > 200) out.excluded = "Too many entries.";
  else {
    const bad = prefs.excluded.map(namespacePatternProblem).find((p) => p !== null);
    if (bad) out.excluded = bad;
  }
  const registries = prefs.registries.filter((r) => r.replace(/\/+$/, "") !== "");
  if (registries.length > 200) out.registries = "Too many entries.";
  else {
    const bad = registries.map(registryProblem).find((p) => p !== null);
    if (bad) out.registries = bad;
  }
  return out;
}
