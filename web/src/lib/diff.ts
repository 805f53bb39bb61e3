import { lineDiff } from "./format";
// A line diff of two texts laid out side by side: unchanged lines face each other, a run of
// removed lines faces the run of added lines that replaces it, and the rest stands alone.

export interface DiffSide {
  line: number;
  text: string;
}
export interface DiffRow {
  kind: "same" | "changed" | "removed" | "added";
  left: DiffSide | null;
  right: DiffSide | null;
}

const splitLines = (text: string) => (text === "" ? [] : text.replace(/\n$/, "").split("\n"));

// The line diff itself is `lineDiff`, run on the lines between the common head and tail; a
// cap keeps huge texts bounded (they show as one replaced block).
const maxCells = 4_000_000;

export function sideBySide(before: string, after: string): DiffRow[] {
  const a = splitLines(before);
  const b = splitLines(after);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const am = a.slice(head, a.length - tail);
  const bm = b.slice(head, b.length - tail);
  let ops: ("=" | "-" | "+")[];
  if (am.length === 0 || bm.length === 0 || (am.length + 1) * (bm.length + 1) > maxCells)
    ops = [...am.map(() => "-" as const), ...bm.map(() => "+" as const)];
  else ops = lineDiff(am.join("\n"), bm.join("\n")).map((d) => (d.op === " " ? "=" : d.op));
  const rows: DiffRow[] = [];
  for (let k = 0; k < head; k++) rows.push({ kind: "same", left: { line: k + 1, text: a[k] }, right: { line: k + 1, text: b[k] } });
  let i = head;
  let j = head;
  for (let k = 0; k < ops.length; ) {
    if (ops[k] === "=") {
      rows.push({ kind: "same", left: { line: i + 1, text: a[i] }, right: { line: j + 1, text: b[j] } });
      i++;
      j++;
      k++;
      continue;
    }
    const removed: DiffSide[] = [];
    const added: DiffSide[] = [];
    while (k < ops.length && ops[k] !== "=") {
      if (ops[k] === "-") removed.push({ line: ++i, text: a[i - 1] });
      else added.push({ line: ++j, text: b[j - 1] });
      k++;
    }
    for (let n = 0; n < Math.max(removed.length, added.length); n++) {
      const left = removed[n] ?? null;
      const right = added[n] ?? null;
      rows.push({ kind: left && right ? "changed" : left ? "removed" : "added", left, right });
    }
  }
  for (let k = 0; k < tail; k++) {
    const l = a.length - tail + k;
    const r = b.length - tail + k;
    rows.push({ kind: "same", left: { line: l + 1, text: a[l] }, right: { line: r + 1, text: b[r] } });
  }
  return rows;
}

/** Rows far from any change fold into one gap row per run, leaving `context` lines around. */
export type ShownRow = DiffRow | { kind: "gap"; hidden: number };
export function foldUnchanged(rows: DiffRow[], context = 3): ShownRow[] {
  const near = rows.map(() => false);
  rows.forEach((r, n) => {
    if (r.kind === "same") return;
    for (let k = Math.max(0, n - context); k <= Math.min(rows.length - 1, n + context); k++) near[k] = true;
  });
  const out: ShownRow[] = [];
  let hidden = 0;
  rows.forEach((r, n) => {
    if (near[n]) {
      if (hidden) out.push({ kind: "gap", hidden });
      hidden = 0;
      out.push(r);
    } else hidden++;
  });
  if (hidden) out.push({ kind: "gap", hidden });
  return out;
}
