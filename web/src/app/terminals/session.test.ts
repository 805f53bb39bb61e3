import { describe, expect, it } from "vitest";
import type { ShellEvent } from "../../api/commands";
import { TerminalSession, splitInput, stateAfter, stateReason, stateText, type SessionDriver, type SessionState } from "./session";

const tick = () => new Promise((r) => setTimeout(r, 0));

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

// A backend whose calls are recorded and answered when the test says so.
function fakeDriver() {
  const calls: string[] = [];
  const inputs: { data: string; done: ReturnType<typeof deferred<null>> }[] = [];
  let emit: (e: ShellEvent) => void = () => {};
  const starts: ReturnType<typeof deferred<{ session: number }>>[] = [];
  const driver: SessionDriver = {
    start(cols, rows, onEvent) {
      calls.push(`start ${cols}x${rows}`);
      emit = onEvent;
      const d = deferred<{ session: number }>();
      starts.push(d);
      return d.promise;
    },
    input(session, data) {
      calls.push(`input ${session} ${data}`);
      const done = deferred<null>();
      inputs.push({ data, done });
      return done.promise;
    },
    resize(session, cols, rows) {
      calls.push(`resize ${session} ${cols}x${rows}`);
      return Promise.resolve(null);
    },
    stop(session) {
      calls.push(`stop ${session}`);
      return Promise.resolve(null);
    },
  };
  return { driver, calls, inputs, starts, emit: (e: ShellEvent) => emit(e) };
}

function sinkOf() {
  const out: string[] = [];
  const states: SessionState[] = [];
  return { out, states, sink: { output: (d: string) => out.push(d), state: (s: SessionState) => states.push(s) } };
}

describe("terminal session", () => {
  it("runs, sends typed keys in order one call at a time, and shows output", async () => {
    const f = fakeDriver();
    const s = sinkOf();
    const session = new TerminalSession(f.driver, s.sink);
    const connected = session.connect(80, 24);
    session.write("ls");
    f.starts[0].resolve({ session: 7 });
    await connected;
    expect(session.state.at).toBe("running");
    session.write(" -l");
    session.write("\r");
    // The first call carries what was typed before the start; the rest waits for it.
    expect(f.calls).toEqual(["start 80x24", "input 7 ls"]);
    f.inputs[0].done.resolve(null);
    await tick();
    expect(f.calls.at(-1)).toBe("input 7  -l\r");
    f.emit({ type: "output", data: "héllo ✓\r\n" });
    expect(s.out).toEqual(["héllo ✓\r\n"]);
  });

  it("sends only size changes", async () => {
    const f = fakeDriver();
    const session = new TerminalSession(f.driver, sinkOf().sink);
    const connected = session.connect(80, 24);
    f.starts[0].resolve({ session: 1 });
    await connected;
    session.resize(80, 24);
    session.resize(0, 10);
    session.resize(100, 30);
    await tick();
    expect(f.calls).toEqual(["start 80x24", "resize 1 100x30"]);
  });

  it.each([
    [{ type: "exit", code: 3, reason: "Exited" } as ShellEvent, "Exited (code 3)"],
    [{ type: "exit", code: null, reason: "Exited" } as ShellEvent, "Exited"],
    [{ type: "exit", code: 1, reason: "command terminated" } as ShellEvent, "Exited (code 1)"],
    [{ type: "exit", code: null, reason: "Disconnected" } as ShellEvent, "Disconnected"],
  ])("the exit %j reads %s", (event, shown) => {
    expect(stateText(stateAfter({ at: "running" }, event))).toBe(shown);
  });

  it("keeps the backend's reason of an exit apart", () => {
    expect(stateReason(stateAfter({ at: "running" }, { type: "exit", code: 1, reason: "command terminated" }))).toBe("command terminated");
    expect(stateReason(stateAfter({ at: "running" }, { type: "exit", code: 0, reason: "Exited" }))).toBeNull();
  });

  it("ignores keys after the exit and reconnects with a new session", async () => {
    const f = fakeDriver();
    const s = sinkOf();
    const session = new TerminalSession(f.driver, s.sink);
    const first = session.connect(80, 24);
    f.starts[0].resolve({ session: 1 });
    await first;
    f.emit({ type: "exit", code: 0, reason: "Exited" });
    session.write("x");
    expect(f.calls).toEqual(["start 80x24"]);
    const second = session.connect(90, 20);
    f.starts[1].resolve({ session: 2 });
    await second;
    expect(f.calls).toEqual(["start 80x24", "stop 1", "start 90x20"]);
    expect(session.state.at).toBe("running");
  });

  it("shows a refused start with the backend's error and stops a start that was closed meanwhile", async () => {
    const f = fakeDriver();
    const s = sinkOf();
    const session = new TerminalSession(f.driver, s.sink);
    const refused = session.connect(80, 24);
    const limit = { code: "invalid_input", message: "Too many shells are open.", hint: "Close some terminal tabs." };
    f.starts[0].reject(limit);
    await refused;
    expect(session.state).toEqual({ at: "failed", error: limit });

    const late = session.connect(80, 24);
    session.close();
    f.starts[1].resolve({ session: 9 });
    await late;
    await tick();
    expect(f.calls.at(-1)).toBe("stop 9");
    expect(session.session).toBeNull();
  });

  it("splits a large paste without cutting a character in two", () => {
    const text = "a".repeat(5) + "😀" + "b".repeat(3);
    const pieces = splitInput(text, 6);
    expect(pieces.join("")).toBe(text);
    expect(pieces[0]).toBe("aaaaa");
    expect(pieces.every((p) => p.length <= 6)).toBe(true);
  });
});

import { nextTab } from "./tabs";

describe("tab switching", () => {
  it.each([
    [[1, 2, 3], 1, 1, 2],
    [[1, 2, 3], 3, 1, 1],
    [[1, 2, 3], 1, -1, 3],
    [[1, 2, 3], null, 1, 1],
    [[1, 2, 3], 9, -1, 3],
    [[], null, 1, null],
  ] as const)("in %j from %j by %j goes to %j", (keys, active, step, expected) => {
    expect(nextTab([...keys], active, step)).toBe(expected);
  });
});
