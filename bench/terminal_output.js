// The measurement of bench_terminal_output in the real window: after the sign-up and the
// import, a local terminal is opened by its shortcut and prints `walk.lines` numbers with seq
// (about 10 MiB); the time from the command to the last line on screen is taken, and the frame
// gaps of the page meanwhile (how responsive the window stays).
const keyOnWindow = (init) => window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init }));
await signUp(null);
await importFound("bench", "test", null);
keyOnWindow({ key: "T", code: "KeyT", ctrlKey: true, shiftKey: true });
const h = await until("the terminal", () => $(".dock-page:not([hidden]) .terminal-host")?.velorTerminal, 60000);
await until("the terminal to run", () => text(by("terminal-state")) === "Running", 60000);
await sleep(500);
// The end marker is on one of the lines just above the cursor (the prompt follows it).
const ended = () => {
  const b = h.terminal.buffer.active;
  const at = b.baseY + b.cursorY;
  for (let i = at; i >= Math.max(0, at - 3); i--) if (b.getLine(i)?.translateToString(true).trim() === "OUTPUT-END") return true;
  return false;
};
// Output events arriving in the page and their size (the session's screen side is wrapped).
let events = 0;
let eventChars = 0;
const sink = h.session.sink;
const show = sink.output;
sink.output = (data) => {
  events++;
  eventChars += data.length;
  show(data);
};
const gaps = [];
let running = true;
let previous = performance.now();
const tick = (now) => {
  gaps.push(now - previous);
  previous = now;
  if (running) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
const start = performance.now();
h.terminal.input(`seq 1 ${walk.lines}; echo OUTPUT-END\r`, true);
await until("the last line", ended, 600000);
const ms = performance.now() - start;
running = false;
gaps.sort((a, b) => a - b);
return {
  ms: Math.round(ms),
  frames: gaps.length,
  frameP50: Math.round(gaps[Math.floor(gaps.length / 2)]),
  frameP95: Math.round(gaps[Math.floor(gaps.length * 0.95)]),
  frameMax: Math.round(gaps[gaps.length - 1]),
  events,
  charsPerEvent: Math.round(eventChars / Math.max(1, events)),
};
