// The walk through the dock: a shell in a pod on the production cluster (guard, command
// output, UTF-8, size following the tab, Escape reaching the shell, exit and reconnect), a port
// forward from the pod's detail and the forwards page, a local terminal opened by its shortcut
// that reaches the forward's local address, tab switching, and a node shell.
const steps = {};

// ---- console helpers ---------------------------------------------------------------------
const selectOf = (id, root) => $(`select[data-testid="${id}"]`, root) ?? $(`[data-testid="${id}"] select`, root);
const activePage = () => $(".dock-page:not([hidden])");
const consoleOf = (kind) => {
  const view = by(`terminal-${kind}`, activePage() ?? document.createElement("div"));
  return view && $(".terminal-host", view).velorTerminal;
};
const lines = (h) => {
  const buffer = h.terminal.buffer.active;
  const out = [];
  for (let i = 0; i < buffer.length; i++) out.push(buffer.getLine(i).translateToString(true).trimEnd());
  return out;
};
const typeIn = (h, text) => h.terminal.input(text, true);
const stateOf = () => text(by("terminal-state", activePage()));
// Types a command and waits for a line of output that `match` accepts (after what was there).
async function run(h, command, match, what) {
  const buffer = h.terminal.buffer.active;
  const before = buffer.baseY + buffer.cursorY + 1;
  typeIn(h, command + "\r");
  try {
    return await until(what, () => lines(h).slice(Math.max(0, before - 1)).find((l) => match(l)), 20000);
  } catch (e) {
    throw new Error(`${e.message.slice(0, 60)}; the console shows: ${JSON.stringify(lines(h).filter(Boolean).slice(-12))}`);
  }
}
const rowOf = (name) => $$(".vrow").find((r) => text($(".vcell", r)) === name);
const keyOnWindow = (init) => window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init }));

// ---- 1. the account and the production cluster -----------------------------------------
await signUp(null);
await importFound(walk.clusterName, "prod", null);

// ---- 2. a shell in the pod ------------------------------------------------------------------
click(await until("the pods kind", () => by("kind-core-pods")));
await chooseNamespaces([walk.namespace]);
click(await until("the pod's row", () => rowOf(walk.pod)));
click(await until("the shell action", () => by("open-exec")));
let dialog = await until("the shell dialog", () => $(".bp6-dialog"));
steps.execGuardShown = !!by("guard-prod", dialog);
steps.containers = $$("option", selectOf("exec-container", dialog)).map((o) => o.value);
choose(selectOf("exec-shell", dialog), "sh");
type(by("guard-typed", dialog), walk.clusterName);
await frames(2);
await shot("01-exec-dialog");
click(by("exec-open", dialog));
const exec = await until("the shell's console", () => consoleOf("exec"));
await until("the prompt", () => lines(exec).some((l) => l.startsWith("/ #")));
steps.execOutput = await run(exec, "hostname", (l) => l === walk.pod, "the host name");
steps.utf8Echo = await run(exec, "echo grüße ✓", (l) => l === "grüße ✓", "the UTF-8 echo");
const host = $(".terminal-host", activePage());
const span = await until("a drawn character", () => $(".xterm-rows span", host));
// The renderer's own rules (font, cell layout) apply: they are constructed style sheets.
steps.styledRows =
  getComputedStyle($(".xterm-rows", host)).fontFamily.includes("JetBrains Mono") && getComputedStyle(span).display === "inline-block";
const sttySize = async () => run(exec, "stty size", (l) => /^\d+ \d+$/.test(l), "the size");
steps.sizeBeforeMaximise = await sttySize();
await shot("02-exec-running");
const rowsBefore = exec.terminal.rows;
click(by("dock-maximise"));
await until("the console to grow", () => exec.terminal.rows > rowsBefore);
steps.terminalSize = `${exec.terminal.rows} ${exec.terminal.cols}`;
for (let i = 0; i < 20; i++) {
  steps.sizeAfterMaximise = await sttySize();
  if (steps.sizeAfterMaximise === steps.terminalSize) break;
  await sleep(250);
}
await shot("03-exec-maximised");
click(by("dock-maximise"));
// Escape goes to the shell; the detail behind the dock stays open.
$(".xterm-helper-textarea", host).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", code: "Escape", keyCode: 27, bubbles: true }));
await frames(2);
steps.detailAfterEscape = !!by("detail");
// The shell got the escape character: alone on its line it is an unknown command.
steps.escapeReachedShell = !!(await run(exec, "", (l) => l.includes("not found"), "the shell's answer to the escape"));
typeIn(exec, "exit 3\r");
await until("the exit", () => stateOf()?.startsWith("Exited"));
steps.exitState = stateOf();
await shot("04-exec-exited");
click(by("terminal-reconnect", activePage()));
await until("the shell again", () => stateOf() === "Running");
steps.afterReconnect = stateOf();

// ---- 3. a port forward of the pod --------------------------------------------------------
click(by("open-forward"));
dialog = await until("the forward dialog", () => $(".bp6-dialog"));
steps.forwardPorts = $$("option", selectOf("forward-port", dialog)).map((o) => o.value);
click(by("forward-start", dialog));
await until("the started forward", () => by("forward-started", dialog) || by("error", dialog));
await shot("05-forward-started");
click($$("button", dialog).find((b) => /Done|Cancel/.test(b.textContent)));
click($('[aria-label="Close the detail"]'));
click(by("page-forwards"));
const forwardRow = await until("the forward's row", () => by(`forward-row-pod-${walk.pod}`));
steps.forwardStatus = text(by("forward-status", forwardRow));
steps.forwardAddress = text(by("forward-address", forwardRow));
await shot("06-forwards-page");

// ---- 4. a local terminal by its shortcut reaches the forward -------------------------------
keyOnWindow({ key: "T", code: "KeyT", ctrlKey: true, shiftKey: true });
const local = await until("the terminal's console", () => consoleOf("terminal"));
await until("the terminal to run", () => stateOf() === "Running" || stateOf() === "Not started");
// Typed before the shell's first prompt, the answer can follow that prompt on its line.
const clusterLine = (l) => /(^|\s)cluster=/.test(l) && !l.includes("$VELOR_CLUSTER");
steps.terminalCluster = (await run(local, 'echo "cluster=$VELOR_CLUSTER"', clusterLine, "the cluster variable")).replace(/^.*cluster=/, "");
steps.forwardAnswer = await run(local, `curl -s ${steps.forwardAddress}requests | head -c 9; echo`, (l) => l.startsWith('{"items"'), "the forward's answer");
await shot("07-terminal-curl");

click(by("forward-stop", forwardRow));
await until("the stopped forward", () => text(by("forward-status", by(`forward-row-pod-${walk.pod}`))) === "stopped");
steps.stoppedStatus = "stopped";
click(by("forward-resume", by(`forward-row-pod-${walk.pod}`)));
await until("the resumed forward", () => text(by("forward-status", by(`forward-row-pod-${walk.pod}`))) === "running");
steps.resumedStatus = "running";

// Ctrl+PageUp, typed in the terminal, goes back to the shell's tab.
$(".xterm-helper-textarea", activePage()).dispatchEvent(new KeyboardEvent("keydown", { key: "PageUp", code: "PageUp", keyCode: 33, ctrlKey: true, bubbles: true }));
await frames(2);
steps.switchedTab = by("dock-tab-exec").getAttribute("aria-selected") === "true";

// ---- 5. a node shell ------------------------------------------------------------------------
click(await until("the nodes kind", () => by("kind-core-nodes")));
click(await until("the node's row", () => rowOf(walk.node)));
click(await until("the node shell action", () => by("open-node-shell")));
dialog = await until("the node shell dialog", () => $(".bp6-dialog"));
steps.nodeGuardShown = !!by("guard-prod", dialog);
steps.nodeImagePreview = text(by("node-shell-image", dialog));
type(by("guard-typed", dialog), walk.clusterName);
await frames(2);
await shot("08-node-shell-dialog");
click(by("node-shell-open", dialog));
const node = await until("the node shell's console", () => consoleOf("node"));
steps.nodeNote = await until("the pod's note", () => {
  const note = text(by("dock-note", activePage()));
  return note?.startsWith("Pod ") ? note : null;
}, 120000);
await until("the node's prompt", () => stateOf() === "Running" && lines(node).some((l) => l.includes("#")));
steps.nodeOutput = await run(node, "echo on-the-node", (l) => l === "on-the-node", "the node's echo");
await shot("09-node-shell");
click($("button[aria-label^='Close node']", by("dock-tab-node")));
const clusterId = (await window.velor.invoke("clusters_list")).find((c) => c.name === walk.clusterName).id;
const nodeShellPods = async () =>
  (await window.velor.invoke("resource_list", {
    id: clusterId,
    target: { group: "", version: "v1", kind: "Pod", plural: "pods", namespaced: true },
    query: { namespace: "kube-system" },
  })).filter((p) => p.metadata.name.startsWith("node-shell-")).length;
for (let i = 0; i < 100 && (await nodeShellPods()) > 0; i++) await sleep(200);
steps.nodePodsAfterClose = await nodeShellPods();

steps.csp = window.__velorCsp;
return steps;
