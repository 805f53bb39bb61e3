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

// Longest common subsequence by dynamic programming over the lines between the common head
// and tail; manifests are small enough for that, and the cap keeps huge ones bounded.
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
  const ops: ("=" | "-" | "+")[] = [];
  if ((am.length + 1) * (bm.length + 1) > maxCells) {
    for (let i = 0; i < am.length; i++) ops.push("-");
    for (let j = 0; j < bm.length; j++) ops.push("+");
  } else {
    const w = bm.length + 1;
    const table = new Uint32Array((am.length + 1) * w);
    for (let i = am.length - 1; i >= 0; i--)
      for (let j = bm.length - 1; j >= 0; j--)
        table[i * w + j] = am[i] === bm[j] ? table[(i + 1) * w + j + 1] + 1 : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
    let i = 0;
    let j = 0;
    while (i < am.length || j < bm.length) {
      if (i < am.length && j < bm.length && am[i] === bm[j]) {
        ops.push("=");
        i++;
        j++;
      } else if (j < bm.length && (i === am.length || table[i * w + j + 1] >= table[(i + 1) * w + j])) {
        ops.push("+");
        j++;
      } else {
        ops.push("-");
        i++;
      }
    }
  }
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
