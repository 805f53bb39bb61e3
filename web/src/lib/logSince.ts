// The log view's choice of where the log starts: all of it, a span before now, or a moment
// given in local time; turned into the request's sinceSeconds or sinceTime.
export type SinceChoice = "all" | "300" | "900" | "3600" | "21600" | "86400" | "time";

export const sinceChoices: { value: SinceChoice; label: string }[] = [
  { value: "all", label: "from the start" },
  { value: "300", label: "last 5 minutes" },
  { value: "900", label: "last 15 minutes" },
  { value: "3600", label: "last hour" },
  { value: "21600", label: "last 6 hours" },
  { value: "86400", label: "last 24 hours" },
  { value: "time", label: "since a time…" },
];

/** The request's fields; `local` is the text of a datetime-local field ("2026-03-01T10:30"). */
export function sinceOf(choice: SinceChoice, local: string): { sinceSeconds: number | null; sinceTime: string | null } {
  if (choice === "all") return { sinceSeconds: null, sinceTime: null };
  if (choice !== "time") return { sinceSeconds: Number(choice), sinceTime: null };
  const at = new Date(local);
  if (!local || Number.isNaN(at.getTime())) return { sinceSeconds: null, sinceTime: null };
  return { sinceSeconds: null, sinceTime: at.toISOString().replace(/\.\d{3}Z$/, "Z") };
}
