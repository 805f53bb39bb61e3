// The keyboard shortcuts of the browser, listed on "?".
import { Dialog, DialogBody, HTMLTable } from "@blueprintjs/core";
import { useEffect } from "react";

export const shortcuts: [string, string][] = [
  ["?", "This list of shortcuts"],
  ["/", "Filter the list"],
  ["L", "Go to the list (past the kinds)"],
  ["↑ ↓ PgUp PgDn Home End", "Move in the list"],
  ["Enter", "Open the selected row"],
  ["Right click", "The row's menu: links and actions"],
  ["Esc", "Close the detail or a dialog"],
  ["Tab / Shift+Tab", "Next or previous control"],
  ["← → on the splitter", "Narrow or widen the detail"],
];

const typing = () => {
  const el = document.activeElement;
  return el?.tagName === "INPUT" || el?.tagName === "TEXTAREA" || el?.tagName === "SELECT" || (el as HTMLElement | null)?.isContentEditable;
};

export function useBrowserKeys({ openShortcuts, toTable }: { openShortcuts: () => void; toTable: () => void }) {
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (typing() || e.ctrlKey || e.metaKey || e.altKey || document.querySelector(".bp6-dialog")) return;
      if (e.key === "?") {
        e.preventDefault();
        openShortcuts();
      } else if (e.key === "l" || e.key === "L") {
        e.preventDefault();
        toTable();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [openShortcuts, toTable]);
}

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  return (
    <Dialog isOpen onClose={onClose} title="Keyboard shortcuts" data-testid="shortcuts">
      <DialogBody>
        <HTMLTable compact>
          <tbody>
            {shortcuts.map(([keys, what]) => (
              <tr key={keys}>
                <th>
                  <kbd>{keys}</kbd>
                </th>
                <td>{what}</td>
              </tr>
            ))}
          </tbody>
        </HTMLTable>
      </DialogBody>
    </Dialog>
  );
}
