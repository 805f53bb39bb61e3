// The observability walk through the real window: create the account, import the simulator's
// kubeconfig, plan the metrics stack (rights, classes, estimate, images, script), install it
// against the recording fake helm while the pods' progress shows, draw a range chart of the
// real Prometheus's history with the PromQL box, read the alerts table, and remove the stack
// with its data. It returns what it saw.
const steps = {};
const targetChoice = () => $('select[data-testid="metrics-target"]') ?? $('[data-testid="metrics-target"] select');
let stage = "sign-up";
try {

await signUp(null);
await importFound(walk.clusterName, "test", null);
await until("the overview counts", () => by("count-pods"));

// ---- 1. the stacks and the plan ----------------------------------------------------------
stage = "the stacks and the plan";
click(await until("the observability page", () => by("page-observability")));
await until("the status", () => by("has-metrics"));
steps.hasMetrics = text(by("has-metrics"));
choose(by("plan-stack"), "metrics");
click(by("plan-run"));
await until("the plan", () => by("plan"), 60000);
steps.rights = $$("li", by("plan-rights")).length;
steps.classes = text(by("plan-classes"));
steps.images = $$("tr", by("plan-images")).length;
steps.disk = text(by("plan-disk"));
steps.scriptStart = text(by("plan-script")).split("\n").slice(0, 2).join("\n");
await shot("obs-01-plan");
by("plan-script").scrollIntoView();
await shot("obs-02-plan-script");

// ---- 2. install with the pods' progress ----------------------------------------------------
stage = "install with the pods' progress";
click(by("install-run"));
await until("the progress", () => by("install-progress"));
await until("the pods of the stack", () => $$("tr", by("install-progress")).some((r) => r.textContent.includes("velor-prometheus")), 30000);
steps.progressRows = $$("tr", by("install-progress")).map((r) => r.textContent);
steps.progressEvent = text(by("install-event"));
by("install-progress").scrollIntoView();
await shot("obs-03-install-progress");
await until("the install's answer", () => by("install-result") || $(".bp6-callout-intent-danger", by("install-progress")), 60000);
by("install-progress").scrollIntoView();
steps.installResult = text(by("install-result") ?? $(".bp6-callout-intent-danger", by("install-progress")));
await shot("obs-04-installed");

// ---- 3. metrics: a range chart of the real Prometheus ---------------------------------------
stage = "metrics: a range chart of the real Prometheus";
click(by("page-metrics"));
await until("the targets", () => by("metrics-page") && targetChoice());
choose(targetChoice(), walk.target);
await shot("obs-05a-metrics-page");
choose(by("metrics-range"), "21600");
type(by("promql"), "sum by (job) (rate(demo_requests_total[5m]))");
click(by("promql-run"));
await shot("obs-05b-query-sent");
await until("the drawn chart", () => $("canvas", by("chart-free")), 60000);
await frames(5);
steps.freeTitle = text($(".metric-chart-title", by("chart-free")));
steps.legend = $$(".u-legend .u-series", by("chart-free")).map((s) => s.textContent.trim()).filter(Boolean);
const drawStart = performance.now();
await frames(1);
steps.frameMs = Math.round(performance.now() - drawStart);
await shot("obs-05-metrics-chart");

// ---- 4. alerts ---------------------------------------------------------------------------
stage = "alerts";
click(by("page-alerts"));
await until("the targets of the alerts", () => by("alerts-page") && targetChoice());
choose(targetChoice(), walk.target);
await until("the alerts table", () => by("alerts-table"), 60000);
steps.alerts = $$('[data-testid="alert-row"]').map((r) => $$("td", r).slice(0, 3).map((c) => c.textContent).join(" "));
await shot("obs-06-alerts");

// ---- 5. removal with the data -----------------------------------------------------------
stage = "removal with the data";
click(by("page-observability"));
click(await until("the remove button", () => by("remove-metrics"), 60000));
const dialog = await until("the remove dialog", () => $(".bp6-dialog"));
steps.removeDisabledBeforeChoice = by("remove-run").disabled;
click($("input", by("remove-delete")) ?? by("remove-delete"));
await frames(2);
steps.removeDisabledAfterChoice = by("remove-run").disabled;
await sleep(500); // the dialog opens with a transition
await shot("obs-07-remove");
click(by("remove-run"));
await until("the removal report", () => by("remove-report"), 60000);
steps.removeReport = text(by("remove-report"));
await shot("obs-08-removed");
steps.dialogGone = !document.body.contains(dialog);

steps.csp = window.__velorCsp;
} catch (e) {
  throw new Error(`${stage}: ${e?.message ?? e} ${e?.stack ?? ""}`);
}
return steps;
