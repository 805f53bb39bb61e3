// The walk of the end-to-end test through the real window, as a person would go: create the
// account, import the simulator's kubeconfig found on the computer, browse its pods, filter
// and sort them, follow a pod's log, read its describe text, and scale a deployment on the
// production cluster with the typed cluster name. The test puts `walk` (namespaces, names) in
// front of this text; the body runs as an async function and returns what it saw.
const steps = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
const frames = async (n) => {
  for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(() => r()));
};
async function until(what, test, ms = walk.wait ?? 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; page: ${document.body.innerText.slice(0, 1500)}`);
    await sleep(40);
  }
}
const by = (id, root) => $(`[data-testid="${id}"]`, root);
const inputOf = (el) => (el.matches("input, textarea, select") ? el : $("input, textarea", el));
// Sets a value the way typing does, so React sees it.
function type(el, value) {
  const input = inputOf(el);
  const proto = input.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}
function choose(select, value) {
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, value);
  select.dispatchEvent(new Event("change", { bubbles: true }));
}
const click = (el) => el.click();
async function shot(name) {
  await frames(3);
  window.__velorShot = name;
  await until(`the picture ${name}`, () => window.__velorShotDone === name, 30000);
}
const text = (el) => (el ? el.textContent : null);

// The authenticator's code for a Base32 key at this moment.
async function totp(manualKey) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const clean = manualKey.replace(/[\s=]/g, "").toUpperCase();
  const bytes = [];
  let bits = 0;
  let value = 0;
  for (const ch of clean) {
    value = (value << 5) | alphabet.indexOf(ch);
    bits += 5;
    if (bits >= 8) {
      bytes.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  const key = await crypto.subtle.importKey("raw", new Uint8Array(bytes), { name: "HMAC", hash: "SHA-1" }, false, ["sign"]);
  const counter = new DataView(new ArrayBuffer(8));
  counter.setUint32(4, Math.floor(Date.now() / 30000));
  const mac = new Uint8Array(await crypto.subtle.sign("HMAC", key, counter.buffer));
  const at = mac[19] & 15;
  const code = (((mac[at] & 127) << 24) | (mac[at + 1] << 16) | (mac[at + 2] << 8) | mac[at + 3]) % 1e6;
  return String(code).padStart(6, "0");
}

// ---- 1. the account --------------------------------------------------------------------
await until("the account screen", () => by("create-first"));
type(by("create-first"), "Ada");
type(by("create-last"), "Lovelace");
type(by("create-user"), "ada");
type(by("create-password"), "analytical42engine");
type(by("create-repeat"), "analytical42engine");
click(by("create-submit"));
const key = await until("the authenticator key", () => text(by("manual-key")));
steps.qrShown = !!$(".qr")?.complete;
await shot("01-authenticator");
type(by("totp-code"), await totp(key));
click(by("totp-submit"));
await until("the recovery codes", () => by("recovery-codes"));
steps.recoveryCodes = $$(".codes li").length;
await shot("02-recovery-codes");
click(by("codes-done"));
await until("the workspace", () => by("cluster-rail"));
steps.signedInAs = text(by("user")).trim();

// ---- 2. import the kubeconfig found in ~/.kube ----------------------------------------
click(by("import-open"));
const entry = await until("the scanned kubeconfig", () => by("scan-entry"));
steps.scanned = entry.innerText;
await shot("03-import-found");
click($("button", entry));
const card = await until("the context", () => $$('[data-testid^="context-"]').find((e) => e.dataset.testid !== "context-"));
const contextName = card.dataset.testid.slice("context-".length);
type($(".form-row input", card), walk.clusterName);
choose($(".form-row select", card), "prod");
click($$("button", card).find((b) => b.textContent.includes("Test connection")));
await until("the connection test", () => by("health", card) || $(".bp6-callout-intent-danger", card));
steps.connectionTest = text(by("health", card));
await shot("04-import-context");
click(by("import-submit"));
await until("the imported cluster", () => by(`cluster-${walk.clusterName}`) && by("browser"));
steps.context = contextName;
steps.badge = text(by("env-badge"));
await until("the overview counts", () => by("count-pods"));
await shot("05-overview");
steps.podCount = text($(".count-value", by("count-pods")));

// ---- 3. browse 5,000 pods ---------------------------------------------------------------
const opened = performance.now();
click(await until("the pods kind", () => by("kind-core-pods")));
const namespaceChoice = () => $('select[data-testid="namespace"]') ?? $('[data-testid="namespace"] select');
await until("the namespace choice", () => $(`option[value="${walk.namespace}"]`, namespaceChoice() ?? document.createElement("select")));
choose(namespaceChoice(), walk.namespace);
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
choose(namespaceChoice(), walk.appsNamespace);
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

steps.csp = window.__velorCsp;
return steps;
