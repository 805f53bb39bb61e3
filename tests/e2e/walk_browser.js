// The resource browser as an operations engineer uses it, in the real window: the cluster
// menu opened by a mouse click, several namespaces at once, a crash-looping pod's log, a link
// from a pod to its node, a delete that the open detail reports, a scale that the describe
// text follows, the window at 1280x720, an outage of the cluster and its recovery, and a
// read-only cluster's change buttons. It returns what it saw.
const steps = {};
let asked = 0;
// Asks the window for what a page cannot do itself: a real mouse click, a new size.
async function ask(what, args) {
  const id = ++asked;
  window.__velorAsk = { id, what, ...args };
  await until(`the window to ${what}`, () => window.__velorAskDone === id, 20000);
  await frames(3);
}
async function mouseClick(el) {
  const r = el.getBoundingClientRect();
  await ask("click", { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
}
const rowWith = (name) => $$(".vrow").find((r) => $$(".vcell", r).some((c) => c.textContent === name));
const tab = (title) => $$(".bp6-tab").find((t) => t.textContent === title);
const menuItem = (label) => $$(".bp6-menu-item").find((m) => m.textContent.includes(label));
async function openKind(id) {
  click(await until(`the kind ${id}`, () => by(id)));
  await until("the list", () => by("count") && text(by("count")) !== "loading…");
}
async function openRow(name) {
  const row = await until(`the row ${name}`, () => rowWith(name));
  click(row);
  await until(`the detail of ${name}`, () => text($(".detail-name")) === name);
}

// ---- 1. the account and the cluster -------------------------------------------------------
await signUp(null);
await importFound(walk.clusterName, "test", null);
await until("the overview counts", () => by("count-pods"));

// ---- 2. the cluster menu, by a real mouse click -------------------------------------------
const menuButton = await until("the cluster's menu button", () => by(`cluster-menu-${walk.clusterName}`));
await mouseClick(menuButton);
await until("the cluster menu", () => menuItem("Health probe"));
steps.menuItems = $$(".bp6-popover .bp6-menu-item").map((m) => m.textContent.trim());
steps.selectedAfterMenu = !!$(".rail-item.selected");
await shot("b01-cluster-menu");
await mouseClick($(".band-name"));
steps.menuClosedByClick = await until("the cluster menu to close", () => !menuItem("Health probe"), 3000).then(
  () => true,
  () => false,
);
if (!steps.menuClosedByClick) {
  (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  await until("the cluster menu to close on Escape", () => !menuItem("Health probe"), 5000);
}

// ---- 3. several namespaces at once --------------------------------------------------------
await openKind("kind-core-pods");
await chooseNamespaces(walk.namespaces);
await until("the pods of both namespaces", () => text(by("count")) === `${walk.podsInBoth} of ${walk.podsInBoth}`);
steps.namespacesLabel = text(by("namespace"));
steps.namespacesShown = [...new Set($$(".vrow").map((r) => $$(".vcell", r)[1]?.textContent))].sort();
await shot("b02-two-namespaces");

// ---- 4. a crash-looping pod's log, then its node ------------------------------------------
await openRow(walk.crashPod);
steps.crashStatusTone = !!$(".vrow.selected .tone-danger");
click(await until("the logs tab", () => tab("Logs")));
const restarting = await until("the restarting note", () => by("log-restarting"));
steps.restartingNote = text(restarting);
steps.offersPrevious = !!by("log-previous");
await shot("b03-crash-loop-log");
click(tab("Describe"));
click(await until("the link to the node", () => by("link-Node")));
await until("the node's detail", () => text($(".detail-name")) === walk.node);
steps.listAfterLink = text($(".list-head h3"));
await shot("b04-pod-to-node");
// The node list in the whole width: roles, usage against allocatable, pods, taints.
click($('[aria-label="Close the detail"]'));
await until("the node row with its pod count", () => rowWith(walk.node) && /\d+ \/ 110/.test(rowWith(walk.node).textContent));
// The list takes the detail's room once the detail is closed; then every column fits.
await until("the node list in the whole width", () => by("sort-roles") && by("sort-taints"), 5000).catch(() => {});
steps.nodeColumns = $$(".vhead-cell").map((c) => c.textContent.replace(/[▲▼]/g, "").trim());
steps.nodeRow = $$(".vcell", rowWith(walk.node)).map((c) => c.textContent);
await shot("b04b-nodes");

// ---- 5. a delete that the open detail reports ---------------------------------------------
await openKind("kind-core-configmaps");
await openRow(walk.doomed);
click(await until("the delete action", () => by("action-delete")));
const deleteDialog = await until("the delete dialog", () => $(".bp6-dialog"));
click(by("action-run", deleteDialog));
await until("the delete's answer", () => by("action-result") || by("error", deleteDialog));
steps.deleteAnswer = text(by("action-result") ?? by("error", deleteDialog));
click($$("button", deleteDialog).find((b) => /Close|Cancel/.test(b.textContent)));
await until("the detail to say the object is gone", () => by("detail-gone"));
steps.goneNote = text(by("detail-gone"));
steps.goneActions = !!by("actions", by("detail"));
steps.rowStillListed = !!rowWith(walk.doomed);
await shot("b05-deleted-detail");
click($('[aria-label="Close the detail"]'));

// ---- 6. a scale that the describe text follows --------------------------------------------
await openKind("kind-apps-deployments");
await openRow(walk.deployment);
const replicasLine = () => (text(by("describe")) ?? "").split("\n").find((l) => l.startsWith("Replicas:")) ?? "";
await until("the describe text", () => replicasLine());
steps.describeBefore = replicasLine();
click(by("action-scale"));
const scaleDialog = await until("the scale dialog", () => $(".bp6-dialog"));
type(by("scale-replicas"), String(walk.replicas));
await frames(2);
click(by("action-run", scaleDialog));
await until("the scale's answer", () => by("action-result") || by("error", scaleDialog));
steps.scaleAnswer = text(by("action-result") ?? by("error", scaleDialog));
click($$("button", scaleDialog).find((b) => /Close|Cancel/.test(b.textContent)));
await until("the describe text to follow the scale", () => replicasLine().includes(`${walk.replicas} desired`), 30000);
steps.describeAfter = replicasLine();
click(tab("Pods"));
await until("the workload's pods", () => $$("tbody tr", by("workload-pods") ?? document.createElement("p")).length === walk.replicas, 30000);
steps.workloadPods = $$("tbody tr", by("workload-pods")).length;
await shot("b06-scale-describe");

// ---- 7. the window at 1280x720 ------------------------------------------------------------
await ask("resize", { width: 1280, height: 720 });
await openKind("kind-core-pods");
await openRow(walk.crashPod);
await until("the window's new size", () => window.innerWidth <= 1280);
const listBox = $(".split-list").getBoundingClientRect();
const cellFits = (id) => {
  const cell = by(`sort-${id}`);
  if (!cell) return false;
  const r = cell.getBoundingClientRect();
  return r.width >= 40 && r.right <= listBox.right + 1;
};
steps.mainColumnsFit = Object.fromEntries(["name", "namespace", "status", "restarts", "node"].map((id) => [id, cellFits(id)]));
steps.windowWidth = window.innerWidth;
await shot("b07-pods-1280x720");

// The row's menu on a right click, with its links and actions.
const crashRow = rowWith(walk.crashPod);
const at = crashRow.getBoundingClientRect();
crashRow.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: at.left + 40, clientY: at.top + 10 }));
const rowMenu = await until("the row's menu", () => by("row-menu"));
steps.rowMenu = $$(".bp6-menu-item", rowMenu).map((m) => m.textContent.trim());
await sleep(400); // the menu's opening transition
await shot("b07b-row-menu");
await mouseClick($(".band-name"));
await until("the row's menu to close", () => !by("row-menu"));
// The shortcuts on "?".
document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "?", bubbles: true }));
const shortcutList = await until("the shortcuts", () => $(".bp6-dialog"));
steps.shortcuts = $$("kbd", shortcutList).map((k) => k.textContent);
await sleep(400); // the dialog's opening transition
await shot("b07c-shortcuts");
click($(".bp6-dialog-close-button") ?? $("button", shortcutList));
await until("the shortcuts to close", () => !$(".bp6-dialog"));
click($('[aria-label="Close the detail"]'));

// ---- 8. the cluster unreachable, then back ------------------------------------------------
// The test makes the API server answer 503 once this picture is taken, and lets it answer
// again once the next one is; the overview is counted again until it sees the outage.
await shot("b08-before-outage");
click(by("kind-overview"));
let recount = 0;
await until(
  "the overview to say the cluster is unreachable",
  () => {
    if (by("unreachable")) return true;
    if (++recount % 40 === 0) click($('[aria-label="Count again"]') ?? document.body);
    return false;
  },
  60000,
);
steps.unreachableTitle = text($(".bp6-heading", by("unreachable")));
steps.blamesMetrics = document.body.innerText.includes("metrics-server is not installed");
await shot("b09-unreachable");
await until("the overview to recover by itself", () => !by("unreachable") && by("count-pods"), 90000);
steps.recovered = true;
await until("the health cards", () => by("overview-health"));
await until("the trouble counts", () => text(by("pods-in-trouble")) !== "…" && text(by("nodes-not-ready")) !== "…" && text(by("workloads-below")) !== "…");
steps.podsInTrouble = text(by("pods-in-trouble"));
steps.nodesNotReady = text(by("nodes-not-ready"));
await shot("b10-recovered-overview");

// ---- 9. a read-only cluster's change buttons ----------------------------------------------
await mouseClick(by(`cluster-menu-${walk.clusterName}`));
await mouseClick(await until("the settings item", () => menuItem("Settings")));
const settings = await until("the settings dialog", () => $(".bp6-dialog"));
click($$("input[type=checkbox]", settings).find((i) => i.closest("label")?.textContent.includes("Read-only")));
click(by("settings-save"));
await until("the read-only badge", () => $$(".cluster-band .bp6-tag").some((t) => t.textContent.includes("read-only")));
await openKind("kind-apps-deployments");
await openRow(walk.deployment);
steps.readOnlyScaleDisabled = by("action-scale").disabled;
steps.readOnlyReason = text(by("read-only-reason"));
steps.readOnlyCreateDisabled = by("create-open")?.disabled ?? null;
await shot("b11-read-only");

steps.csp = window.__velorCsp;
return steps;
