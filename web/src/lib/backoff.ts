// Waits between attempts at a cluster that did not answer: doubling from the first delay up
// to a ceiling.
export function retryDelay(attempt: number, firstMs = 2000, maxMs = 60000): number {
  return Math.min(maxMs, firstMs * 2 ** Math.max(0, Math.min(attempt, 20)));
}

/** True for the failures that mean the cluster could not be reached, rather than a refusal. */
export function isUnreachable(error: unknown): boolean {
  const code = (error as { code?: string } | null)?.code;
  return code === "connection" || code === "timeout" || code === "dns" || code === "proxy";
}
