// Tab order of the dock.
export type TabKind = "exec" | "terminal" | "node";

/** The tab `step` places after `active` in `keys`, going round. */
export function nextTab(keys: number[], active: number | null, step: 1 | -1): number | null {
  if (keys.length === 0) return null;
  const at = active === null ? -1 : keys.indexOf(active);
  if (at < 0) return keys[step === 1 ? 0 : keys.length - 1];
  return keys[(at + step + keys.length) % keys.length];
}
