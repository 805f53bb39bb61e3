// The walk of the end-to-end test through the real window, as a person would go: create the
// account, import the simulator's kubeconfig found on the computer, browse its pods, filter
// and sort them, follow a pod's log, read its describe text, and scale a deployment on the
// production cluster with the typed cluster name; then sign out. It returns what it saw.
const steps = {};

// ---- 1. the account --------------------------------------------------------------------
steps.recoveryCodes = await signUp(["01-authenticator", "02-recovery-codes"]);
steps.signedInAs = text(by("user")).trim();

// ---- 2. import the kubeconfig found in ~/.kube ----------------------------------------
Object.assign(steps, await importFound(walk.clusterName, "prod", ["03-import-found", "04-import-context"]));
steps.badge = text(by("env-badge"));
await until("the overview counts", () => by("count-pods"));
await shot("05-overview");
steps.podCount = text($(".count-value", by("count-pods")));

// ---- 3. browse 5,000 pods ---------------------------------------------------------------
const opened = performance.now();
click(await until("the pods kind", () => by("kind-core-pods")));
await chooseNamespaces([walk.namespace]);
await until("the first rows", () => $(".vrow .vcell"));
steps.firstRowsMs = Math.round(performance.now() - opened);
await until("the full count", () => text(by("count")) === `${walk.pods} of ${walk.pods}`, 120000);
steps.fullCountMs = Math.round(performance.now() - opened);
steps.drawnRows = $$(".vrow").length;
await shot("06-pods");

// ---- 4. filter and sort ------------------------------------------------------------------
type(by("filter"), walk.filter);
await until("the filtered count", () => text(by("count")) === `${walk.filtered} of ${walk.pods}`);
// The list starts sorted by name, ascending; one click turns it round.
click(by("sort-name"));
await until("the descending order", () => text(by("sort-name")).includes("▼") && text($(".vrow .vcell")) === walk.lastName);
steps.filterCount = text(by("count"));
steps.firstAfterSort = text($(".vrow .vcell"));
await shot("07-filter-sort");

// ---- 5. the pod's log, followed ----------------------------------------------------------
click($(".vrow"));
await until("the detail", () => by("detail"));
click(await until("the logs tab", () => $$(".bp6-tab").find((t) => t.textContent === "Logs")));
await until("the first log lines", () => $$(".log-line").length > 0);
const lines = () => Number(/· (\d+) lines/.exec(text(by("log-state")))?.[1] ?? 0);
const before = lines();
await until("lines that arrive while following", () => lines() > before, 30000);
steps.logState = text(by("log-state"));
steps.logLinesSeen = lines();
await shot("08-logs-follow");

// ---- 6. describe -------------------------------------------------------------------------
click($$(".bp6-tab").find((t) => t.textContent === "Describe"));
const describe = await until("the describe text", () => by("describe"));
steps.describeStart = describe.textContent.split("\n").slice(0, 3).join("\n");
await shot("09-describe");

// ---- 7. scale a deployment on the production cluster -------------------------------------
const probe = await window.velor
  .invoke("resource_action", {
    id: "not-a-cluster",
    target: { group: "apps", version: "v1", kind: "Deployment", plural: "deployments", namespaced: true },
    namespace: walk.appsNamespace,
    name: "no-such-deployment",
    action: { type: "scale", replicas: 1 },
    confirmation: null,
  })
  .then(
    () => "answered",
    (e) => e?.message ?? String(e),
  );
steps.actionBuilt = probe !== "This command is not built yet.";
click($('[aria-label="Close the detail"]'));
click(await until("the deployments kind", () => by("kind-apps-deployments")));
await chooseNamespaces([walk.appsNamespace]);
await until("the deployment row", () => $$(".vrow .vcell").find((c) => c.textContent === walk.deployment));
click($$(".vrow").find((r) => $(".vcell", r).textContent === walk.deployment));
click(await until("the scale action", () => by("action-scale")));
const dialog = await until("the scale dialog", () => $(".bp6-dialog"));
steps.guardShown = !!by("guard-prod", dialog);
steps.runDisabledBeforeTyping = by("action-run").disabled;
type(by("scale-replicas"), String(walk.replicas));
type(by("guard-typed"), walk.clusterName);
await frames(2);
steps.runDisabledAfterTyping = by("action-run").disabled;
click(by("action-run"));
await until("the answer of the scale", () => by("action-result", dialog) || by("error", dialog));
steps.scaleAnswer = text(by("action-result", dialog) ?? by("error", dialog));
await shot(steps.actionBuilt ? "10-scale-prod" : "10-scale-prod-not-built");
if (steps.actionBuilt) {
  const clusterId = (await window.velor.invoke("clusters_list")).find((c) => c.name === walk.clusterName).id;
  const listed = await window.velor.invoke("resource_list", {
    id: clusterId,
    target: { group: "apps", version: "v1", kind: "Deployment", plural: "deployments", namespaced: true },
    query: { namespace: walk.appsNamespace },
  });
  steps.replicasAfter = listed.find((d) => d.metadata.name === walk.deployment)?.spec?.replicas ?? null;
}

// ---- 8. sign out: the session's end returns to the sign-in screen ------------------------
if (by("action-result", dialog) || by("error", dialog)) click($$("button", dialog).find((b) => /Cancel|Close/.test(b.textContent)));
await until("the dialog to close", () => !$(".bp6-dialog"));
click(by("sign-out"));
await until("the sign-in screen", () => by("signin-password"));
steps.signInUser = inputOf(by("signin-user")).value;
await shot("11-signed-out");

steps.csp = window.__velorCsp;
return steps;
