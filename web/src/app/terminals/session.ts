// One console tab without React: it starts its backend session, hands output to the screen,
// sends keystrokes in order (one call at a time, what was typed meanwhile joined into the next
// call, each call within the backend's input cap), sends only size changes, and knows its
// state: connecting, running, exited with its code, disconnected, or failed to start.
import type { ShellEvent } from "../../api/commands";

export type SessionState =
  | { at: "connecting" }
  | { at: "running" }
  | { at: "exited"; code: number | null; reason: string }
  | { at: "disconnected" }
  | { at: "failed"; error: unknown };

/** The backend calls of one kind of session (exec, node shell, local terminal). */
export interface SessionDriver<Info = unknown> {
  start(cols: number, rows: number, onEvent: (event: ShellEvent) => void): Promise<{ session: number; info?: Info }>;
  input(session: number, data: string): Promise<unknown>;
  resize(session: number, cols: number, rows: number): Promise<unknown>;
  stop(session: number): Promise<unknown>;
}

/** What the screen does with the session: show output, show a state change. */
export interface SessionSink<Info = unknown> {
  output(data: string): void;
  state(state: SessionState): void;
  info?(info: Info): void;
}

// Characters per input call: 16,384 UTF-16 units are at most 49,152 bytes of UTF-8, under the
// backend's 65,536-byte cap.
export const inputChunkChars = 16384;

export function stateText(state: SessionState): string {
  switch (state.at) {
    case "connecting":
      return "Connecting…";
    case "running":
      return "Running";
    case "exited":
      return state.code === null ? "Exited" : `Exited (code ${state.code})`;
    case "disconnected":
      return "Disconnected";
    case "failed":
      return "Not started";
  }
}

/** Why the session ended, when the backend said more than that it exited. */
export function stateReason(state: SessionState): string | null {
  return state.at === "exited" && state.reason && state.reason !== "Exited" ? state.reason : null;
}

/** The state an event leads to; output changes nothing. */
export function stateAfter(state: SessionState, event: ShellEvent): SessionState {
  if (event.type === "exit")
    return event.reason === "Disconnected" ? { at: "disconnected" } : { at: "exited", code: event.code, reason: event.reason };
  if (event.type === "error") return { at: "failed", error: event.error };
  return state;
}

/** Splits text into pieces of at most `size` units without cutting a surrogate pair. */
export function splitInput(data: string, size = inputChunkChars): string[] {
  const pieces: string[] = [];
  let at = 0;
  while (at < data.length) {
    let end = Math.min(at + size, data.length);
    const last = data.charCodeAt(end - 1);
    if (end < data.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    pieces.push(data.slice(at, end));
    at = end;
  }
  return pieces;
}

export class TerminalSession<Info = unknown> {
  state: SessionState = { at: "connecting" };
  session: number | null = null;
  private readonly driver: SessionDriver<Info>;
  private readonly sink: SessionSink<Info>;
  private round = 0;
  private pending = "";
  private sending = false;
  private size: { cols: number; rows: number } | null = null;
  private sentSize: { cols: number; rows: number } | null = null;
  private resizing = false;

  constructor(driver: SessionDriver<Info>, sink: SessionSink<Info>) {
    this.driver = driver;
    this.sink = sink;
  }

  /** Starts (or starts again) at the given size; a running session is stopped first. */
  async connect(cols: number, rows: number): Promise<void> {
    this.end();
    const round = ++this.round;
    this.pending = "";
    this.size = { cols, rows };
    this.sentSize = { cols, rows };
    this.set({ at: "connecting" });
    try {
      const started = await this.driver.start(cols, rows, (event) => {
        if (round !== this.round) return;
        if (event.type === "output") this.sink.output(event.data);
        else this.set(stateAfter(this.state, event));
      });
      if (round !== this.round) {
        void this.driver.stop(started.session).catch(() => {});
        return;
      }
      this.session = started.session;
      if (started.info !== undefined) this.sink.info?.(started.info);
      // An exit can arrive before the start's answer.
      if (this.state.at === "connecting") this.set({ at: "running" });
      this.flushInput();
      this.flushSize();
    } catch (error) {
      if (round === this.round) this.set({ at: "failed", error });
    }
  }

  write(data: string): void {
    if (this.state.at !== "running" && this.state.at !== "connecting") return;
    this.pending += data;
    this.flushInput();
  }

  resize(cols: number, rows: number): void {
    if (cols < 1 || rows < 1) return;
    this.size = { cols, rows };
    this.flushSize();
  }

  /** Ends the backend session; events of it are no longer shown. */
  close(): void {
    this.end();
    this.round++;
  }

  private end(): void {
    if (this.session !== null) {
      const session = this.session;
      this.session = null;
      void this.driver.stop(session).catch(() => {});
    }
  }

  private set(state: SessionState): void {
    this.state = state;
    this.sink.state(state);
  }

  private flushInput(): void {
    if (this.sending || this.session === null || this.pending === "" || this.state.at !== "running") return;
    const [piece] = splitInput(this.pending);
    this.pending = this.pending.slice(piece.length);
    this.sending = true;
    const session = this.session;
    this.driver
      .input(session, piece)
      .catch(() => {
        // The session has ended; its exit event tells the person.
        if (session === this.session) this.pending = "";
      })
      .finally(() => {
        this.sending = false;
        this.flushInput();
      });
  }

  private flushSize(): void {
    const size = this.size;
    if (this.resizing || this.session === null || !size || this.state.at !== "running") return;
    if (this.sentSize && this.sentSize.cols === size.cols && this.sentSize.rows === size.rows) return;
    this.sentSize = size;
    this.resizing = true;
    this.driver
      .resize(this.session, size.cols, size.rows)
      .catch(() => {})
      .finally(() => {
        this.resizing = false;
        this.flushSize();
      });
  }
}
