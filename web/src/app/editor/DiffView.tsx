// Two texts side by side with their changed lines marked; long unchanged runs fold away.
import { useMemo } from "react";
import { foldUnchanged, sideBySide } from "../../lib/diff";
import "./editor.css";

export function DiffView({ before, after, leftTitle, rightTitle, testId }: { before: string; after: string; leftTitle: string; rightTitle: string; testId?: string }) {
  const rows = useMemo(() => foldUnchanged(sideBySide(before, after)), [before, after]);
  const changes = rows.filter((r) => r.kind !== "same" && r.kind !== "gap").length;
  return (
    <div className="diff-view" data-testid={testId}>
      <div className="diff-head">
        <span>{leftTitle}</span>
        <span>{rightTitle}</span>
      </div>
      {changes === 0 && <div className="muted diff-none">No differences.</div>}
      <table className="diff-table mono">
        <colgroup>
          <col className="diff-num-col" />
          <col />
          <col className="diff-num-col" />
          <col />
        </colgroup>
        <tbody>
          {rows.map((r, n) =>
            r.kind === "gap" ? (
              <tr key={n} className="diff-gap">
                <td colSpan={4}>⋯ {r.hidden} unchanged lines</td>
              </tr>
            ) : (
              <tr key={n} className={`diff-${r.kind}`}>
                <td className="diff-num">{r.left?.line ?? ""}</td>
                <td className="diff-left">{r.left?.text ?? ""}</td>
                <td className="diff-num">{r.right?.line ?? ""}</td>
                <td className="diff-right">{r.right?.text ?? ""}</td>
              </tr>
            ),
          )}
        </tbody>
      </table>
    </div>
  );
}
