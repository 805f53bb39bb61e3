// The end of a session, from wherever it is noticed: a command refused with the signed-in
// gate's error, or the session's expiry time reached. The app returns to the sign-in screen.
import { isAppError } from "../bridge";

const listeners = new Set<() => void>();

export function onSessionEnd(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function isSessionEndError(error: unknown): boolean {
  return isAppError(error) && error.code === "unauthorized" && error.message === "Sign in to Velor first.";
}

/** Passes an error on; tells the app when it means the session is over. */
export function noteError(error: unknown): void {
  if (isSessionEndError(error)) for (const listener of [...listeners]) listener();
}
