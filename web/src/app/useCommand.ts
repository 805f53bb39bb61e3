import { useCallback, useEffect, useState } from "react";
import { errorText } from "../bridge";

export type CommandState<T> =
  | { status: "loading" }
  | { status: "done"; value: T }
  | { status: "failed"; error: string };

/** Runs a command when the component mounts (and on reload()); tracks its outcome. */
export function useCommand<T>(run: () => Promise<T>): [CommandState<T>, () => void] {
  const [state, setState] = useState<CommandState<T>>({ status: "loading" });
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    setState({ status: "loading" });
    run().then(
      (value) => live && setState({ status: "done", value }),
      (error: unknown) => live && setState({ status: "failed", error: errorText(error) }),
    );
    return () => {
      live = false;
    };
    // `run` is a module-level wrapper; the round counter re-runs it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [round]);
  const reload = useCallback(() => setRound((r) => r + 1), []);
  return [state, reload];
}
