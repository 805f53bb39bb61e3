// The preferences walk: the form refuses a row height beside its field and keeps what was
// typed elsewhere; a saved environment's protection cannot change (the backend's refusal is
// shown beside the protection); the proxy test names a bad address; then everything is saved
// and read back after the dialog is opened again.
const steps = {};
await signUpKeepingKey();
const problemOf = (path) => by(`pref-${path}`)?.dataset.problem ?? null;
const fieldOf = (path) => inputOf(by(`pref-${path}`));

// ---- 1. a value out of range is refused beside its field ---------------------------------
let dialog = await openTool("Preferences");
await until("the form", () => by("pref-tables.rowHeight"));
type(fieldOf("app.timezone"), "Europe/Paris");
type(fieldOf("tables.rowHeight"), "10");
click(by("prefs-save"));
await until("the row height's message", () => problemOf("tables.rowHeight"));
steps.rowHeightProblem = problemOf("tables.rowHeight");
steps.timezoneKept = fieldOf("app.timezone").value;
await shot("01-row-height-refused");
type(fieldOf("tables.rowHeight"), "40");
await until("the message to go", () => !problemOf("tables.rowHeight"));

// ---- 2. the proxy test -------------------------------------------------------------------
click(tabNamed("Proxy and start"));
await until("the proxy field", () => by("pref-proxy.httpProxy"));
type(fieldOf("proxy.httpProxy"), "http://user:secret@proxy.example.com:8080");
click(by("proxy-test"));
await until("the proxy's message", () => by("pref-proxy.httpProxy").closest(".bp6-form-group").innerText.includes("The proxy must look like"));
steps.proxyMessage = by("pref-proxy.httpProxy").closest(".bp6-form-group").querySelector(".bp6-form-helper-text").textContent;
await shot("02-proxy-test");
type(fieldOf("proxy.httpProxy"), "");

// ---- 3. an environment, saved; its protection cannot change ------------------------------
click(tabNamed("Environments"));
click(await until("the add button", () => by("prefs-add-environment")));
const entry = await until("the new environment", () => by("prefs-environment-0"));
type(by("pref-environments.0.name"), walk.environment);
type($$("input", entry)[1], "#12ab34");
click(by("prefs-save"));
await until("the saved notice", () => document.body.innerText.includes("The preferences were saved."));
steps.firstSave = "saved";
choose($("select", by("prefs-environment-0")), "prod");
click(by("prefs-save"));
await until("the protection's refusal", () => by("prefs-refused"));
steps.protectionRefused = text(by("prefs-refused"));
steps.protectionBeside = by("prefs-environment-0").innerText;
steps.nameKept = inputOf(by("pref-environments.0.name")).value;
await shot("03-protection-refused");
choose($("select", by("prefs-environment-0")), "test");
await frames(2);
click(by("prefs-save"));
await until("the refusal to go", () => !by("prefs-refused"));
await until("the saving to end", () => !$(".bp6-dialog .bp6-button-spinner"));
await shot("04-saved");
await closeDialog();

// ---- 4. read back ------------------------------------------------------------------------
dialog = await openTool("Preferences");
await until("the form", () => by("pref-tables.rowHeight"));
steps.rowHeightRead = fieldOf("tables.rowHeight").value;
steps.timezoneRead = fieldOf("app.timezone").value;
click(tabNamed("Environments"));
await until("the environment", () => by("prefs-environment-0"));
steps.environmentRead = inputOf(by("pref-environments.0.name")).value;
await shot("05-read-back");
await closeDialog();
const stored = await window.velor.invoke("preferences_get");
steps.stored = { rowHeight: stored.tables.rowHeight, timezone: stored.app.timezone, environments: stored.environments, proxy: stored.proxy.httpProxy };

// ---- 5. updates: the version and a check that cannot reach the update site ---------------
// The proxy points at a closed local port, so the check fails at once and the same way
// wherever the walk runs.
dialog = await openTool("Preferences");
click(await until("the network tab", () => tabNamed("Proxy and start")));
type(fieldOf("proxy.httpProxy"), walk.closedProxy);
click(by("prefs-save"));
await until("the saved notice", () => $$(".notice, .bp6-toast").some((t) => t.textContent.includes("The preferences were saved.")) && !$(".bp6-dialog .bp6-button-spinner"));
await closeDialog();
dialog = await openTool("Updates");
steps.updateCurrent = (await until("the running version", () => !text(by("update-current")).includes("…") && by("update-current"))).textContent;
click(by("update-check"));
const answer = await until("the check's answer", () => by("error", dialog) || by("update-none", dialog) || by("update-offered", dialog), 90000);
steps.updateAnswer = answer.innerText;
await shot("06-update-check");
await closeDialog();

steps.csp = window.__velorCsp;
return steps;
