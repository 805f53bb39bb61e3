// One console on screen: xterm.js sized to its tab, its keys and size sent to the session,
// copy and paste (Ctrl+Shift+C / Ctrl+Shift+V, or the buttons) through the clipboard, and the
// session's state with Reconnect once it has ended.
import { Button, Tag } from "@blueprintjs/core";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import * as api from "../../api/commands";
import { installConstructedStyles } from "../../lib/constructedStyles";
import { ErrorCallout, copyText, useNotices } from "../ui";
import { OutputPump } from "./outputPump";
import { TerminalSession, stateReason, stateText, type SessionDriver, type SessionState } from "./session";

// xterm's renderer writes its rules into style elements, which the page's policy refuses.
installConstructedStyles();

/** Keys that belong to the window, not to the shell. */
export function isDockShortcut(e: KeyboardEvent): boolean {
  if (e.ctrlKey && (e.key === "PageUp" || e.key === "PageDown")) return true;
  if (e.ctrlKey && e.shiftKey && ["T", "C", "V", "W"].includes(e.key.toUpperCase())) return true;
  return false;
}

export interface TerminalHandle {
  session: TerminalSession;
  terminal: Terminal;
  output: OutputPump;
}

export function TerminalView<Info>({
  driver,
  active,
  onState,
  onInfo,
  testId,
}: {
  driver: SessionDriver<Info>;
  active: boolean;
  onState?: (state: SessionState) => void;
  onInfo?: (info: Info) => void;
  testId?: string;
}) {
  const host = useRef<HTMLDivElement>(null);
  const handle = useRef<TerminalHandle | null>(null);
  const [state, setState] = useState<SessionState>({ at: "connecting" });
  const { fail } = useNotices();
  const callbacks = useRef({ onState, onInfo });
  callbacks.current = { onState, onInfo };

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const terminal = new Terminal({
      fontFamily: "'JetBrains Mono', 'IBM Plex Mono', monospace",
      fontSize: 13,
      cursorBlink: true,
      scrollback: 5000,
      theme: { background: "#1c2127", foreground: "#e5e8eb" },
    });
    const fit = new FitAddon();
    terminal.loadAddon(fit);
    terminal.open(element);
    // The end note goes through the same queue as the output, so it comes after all of it.
    const output = new OutputPump((data, done) => terminal.write(data, done));
    const session = new TerminalSession<Info>(driver, {
      output: (data) => output.push(data),
      state: (s) => {
        setState(s);
        callbacks.current.onState?.(s);
        if (s.at === "exited" || s.at === "disconnected") output.push(`\r\n\x1b[2m[${stateText(s)}]\x1b[0m\r\n`);
      },
      info: (info) => callbacks.current.onInfo?.(info),
    });
    handle.current = { session, terminal, output };
    const copy = () => {
      const selected = terminal.getSelection();
      if (selected) copyText(selected).catch((e) => fail(e, "The selection could not be copied"));
    };
    const paste = () =>
      api.clipboardReadText().then(
        (text) => text && terminal.paste(text),
        (e) => fail(e, "The clipboard could not be read"),
      );
    terminal.attachCustomKeyEventHandler((e) => {
      if (e.type !== "keydown") return !isDockShortcut(e);
      if (e.ctrlKey && e.shiftKey && e.key.toUpperCase() === "C") {
        copy();
        return false;
      }
      if (e.ctrlKey && e.shiftKey && e.key.toUpperCase() === "V") {
        e.preventDefault();
        void paste();
        return false;
      }
      return !isDockShortcut(e);
    });
    const typed = terminal.onData((data) => session.write(data));
    const sized = terminal.onResize(({ cols, rows }) => session.resize(cols, rows));
    try {
      fit.fit();
    } catch {
      // Not laid out yet; the observer below fits once it is.
    }
    void session.connect(terminal.cols, terminal.rows);
    const observer = new ResizeObserver(() => {
      if (element.offsetWidth > 0 && element.offsetHeight > 0) fit.fit();
    });
    observer.observe(element);
    (element as HTMLElement & { velorTerminal?: TerminalHandle }).velorTerminal = handle.current;
    return () => {
      observer.disconnect();
      typed.dispose();
      sized.dispose();
      session.close();
      output.clear();
      terminal.dispose();
      handle.current = null;
    };
    // One terminal per mounted view; the driver is fixed for the tab's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (active) handle.current?.terminal.focus();
  }, [active]);

  const ended = state.at === "exited" || state.at === "disconnected" || state.at === "failed";
  const reconnect = () => {
    const h = handle.current;
    if (!h) return;
    h.output.clear();
    h.terminal.reset();
    void h.session.connect(h.terminal.cols, h.terminal.rows);
    h.terminal.focus();
  };
  return (
    <div className="terminal-view" data-testid={testId}>
      <div className="terminal-bar">
        <Tag
          minimal
          intent={state.at === "running" ? "success" : ended ? "warning" : "none"}
          data-testid="terminal-state"
        >
          {stateText(state)}
        </Tag>
        {stateReason(state) && (
          <span className="muted small terminal-reason" data-testid="terminal-reason">
            {stateReason(state)}
          </span>
        )}
        <span className="spacer" />
        <Button
          size="small"
          variant="minimal"
          icon="duplicate"
          title="Copy the selection (Ctrl+Shift+C)"
          onClick={() => {
            const t = handle.current?.terminal;
            const selected = t?.getSelection();
            if (selected) copyText(selected).catch((e) => fail(e, "The selection could not be copied"));
            t?.focus();
          }}
        />
        <Button
          size="small"
          variant="minimal"
          icon="clipboard"
          title="Paste (Ctrl+Shift+V)"
          onClick={() =>
            api.clipboardReadText().then(
              (text) => {
                if (text) handle.current?.terminal.paste(text);
                handle.current?.terminal.focus();
              },
              (e) => fail(e, "The clipboard could not be read"),
            )
          }
        />
        {ended && (
          <Button size="small" icon="refresh" intent="primary" data-testid="terminal-reconnect" onClick={reconnect}>
            Reconnect
          </Button>
        )}
      </div>
      {state.at === "failed" && <ErrorCallout error={state.error} title="The session could not be started" />}
      <div className="terminal-host" ref={host} />
    </div>
  );
}
