// The walk through Helm and Argo CD on a production cluster: a Helm release's history and an
// upgrade dry run (with its rendered change), the values editor marking a syntax error; an
// Argo CD instance added with its connection test, an application's resource tree and diff,
// and a sync on the production instance that waits for the typed instance name.
const steps = {};
const selectOf = (id, root) => $(`select[data-testid="${id}"]`, root) ?? $(`[data-testid="${id}"] select`, root);
const editorOf = (id, root) => {
  const el = by(id, root);
  return el ? $(".yaml-editor-host", el)?.velorEditor : null;
};
const setEditor = (view, value) => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: value } });

await signUp(null);
await importFound(walk.clusterName, "prod", null);

// ---- Helm: the release, its history, an upgrade dry run ------------------------------------
click(await until("the Helm page", () => by("page-helm")));
const release = await until("the release", () => by(`release-${walk.release}`));
steps.releaseRow = $$("td", release).map((td) => td.textContent);
click(release);
const history = await until("the release's history", () => by("release-history"));
await until("the revisions", () => $$("tbody tr", history).length > 0);
steps.revisions = $$("tbody tr", history).map((tr) => Number($("td", tr).textContent));
await shot("01-helm-history");
click(by("helm-upgrade"));
let dialog = await until("the upgrade dialog", () => $(".bp6-dialog"));
const values = await until("the values editor", () => editorOf("upgrade-values", dialog));
steps.valuesBefore = values.state.doc.toString();
setEditor(values, "replicas: [2\n");
await until("the syntax error", () => by("yaml-problems", dialog));
steps.syntaxError = text(by("yaml-problems", dialog));
steps.dryRunDisabledOnError = by("upgrade-dry-run", dialog).disabled;
await shot("02-helm-values-error");
setEditor(values, "replicas: 3\n");
await until("the error to go", () => !by("yaml-problems", dialog));
steps.guardShown = !!by("guard-prod", dialog);
steps.upgradeDisabledBeforeTyping = by("upgrade-run", dialog).disabled;
click(by("upgrade-dry-run", dialog));
await until("the dry run", () => by("dry-run", dialog) || by("error", dialog));
steps.dryRunOutput = text(by("dry-run-output", dialog)) ?? text(by("error", dialog));
const diff = by("dry-run-diff", dialog);
steps.dryRunChanged = diff ? $$(".diff-changed, .diff-added", diff).map((tr) => text($(".diff-right", tr))) : null;
await shot("03-helm-dry-run");
click($$("button", dialog).find((b) => b.textContent === "Cancel"));
await until("the dialog to close", () => !$(".bp6-dialog"));
click($$(".bp6-tab").find((t) => t.textContent === "Manifest"));
await until("the manifest", () => editorOf("release-manifest"));
steps.manifestMasked = !editorOf("release-manifest").state.doc.toString().includes(walk.secretValue);
await shot("04-helm-manifest");

// ---- Argo CD: add the instance with its test ------------------------------------------------
click(by("page-argocd"));
click(await until("the add button", () => by("argo-add")));
dialog = await until("the instance dialog", () => $(".bp6-dialog"));
type(by("argo-name", dialog), walk.argoName);
type(by("argo-url", dialog), walk.argoUrl);
choose(selectOf("argo-environment", dialog), "prod");
click($$("input[type=radio]", dialog).find((r) => r.value === "token"));
await until("the token field", () => by("argo-token", dialog));
type(by("argo-token", dialog), walk.argoToken);
click(by("argo-test", dialog));
await until("the test's answer", () => by("argo-tested", dialog) || by("error", dialog));
steps.argoTest = text(by("argo-tested", dialog)) ?? text(by("error", dialog));
steps.permissions = ["get", "sync", "update", "logs"].map((p) => by(`argo-permission-${p}`, dialog)?.classList.contains("bp6-intent-success") ?? null);
await shot("05-argo-test");
click(by("argo-save", dialog));
await until("the dialog to close", () => !$(".bp6-dialog"));

// ---- the application and its tree -----------------------------------------------------------
const appRow = await until("the application", () => by(`argo-app-${walk.app}`));
steps.argoCount = text(by("argo-count"));
click(appRow);
const tree = await until("the resource tree", () => by("argo-tree"));
await until("the tree's nodes", () => $$(".argo-node", tree).length >= walk.treeNodes);
await until("the sync state of the deployment", () => $(".argo-node", tree).innerText.includes("OutOfSync"), 15000).catch(() => {});
steps.treeNodes = $$(".argo-node", tree).map((n) => n.innerText.replace(/\s+/g, " ").trim());
steps.treeDepth = $$("ul ul ul .argo-node", tree).length;
await shot("06-argo-tree");
click($$(".bp6-tab").find((t) => t.textContent === "Diff"));
const argoDiff = await until("the diff", () => by("argo-diff"));
await until("the diff's rows", () => $$(".diff-table tr", argoDiff).length > 0);
steps.diffChanged = $$(".diff-changed .diff-right, .diff-added .diff-right", argoDiff).map((td) => td.textContent.trim());
await shot("07-argo-diff");

// ---- a sync on the production instance ------------------------------------------------------
click(by("argo-sync-open"));
dialog = await until("the sync dialog", () => $(".bp6-dialog"));
await until("the guard", () => by("argo-guard-prod", dialog));
steps.argoGuardShown = true;
steps.syncDisabledBeforeTyping = by("argo-change-run", dialog).disabled;
type(by("argo-guard-typed", dialog), walk.argoName);
await frames(2);
steps.syncDisabledAfterTyping = by("argo-change-run", dialog).disabled;
await shot("08-argo-sync-guard");
click(by("argo-change-run", dialog));
await until("the sync to be sent", () => !$(".bp6-dialog") || by("error", dialog));
steps.syncError = text(by("error", dialog));
await shot("09-argo-synced");

steps.csp = window.__velorCsp;
return steps;
