// The health walk: a crash-looping pod of the simulator shows as a finding on the cluster's
// health page and lowers the score; accepting it for that pod raises the score again; the
// acceptance is listed, the health preferences refuse a bad pattern beside the field, the
// rail and the overview show the score, and the audit log shows the walk's own acceptance.
const steps = {};
await signUpKeepingKey();
Object.assign(steps, await importFound(walk.clusterName, "test", null));

// ---- 1. the finding and the score --------------------------------------------------------
click(await until("the health page entry", () => by("page-health")));
const finding = () => by(`finding-crashloop-${walk.pod}`);
await until("the crash loop finding", () => finding() && by("health-score"), 120000);
const score = () => Number(text(by("health-score")));
steps.scoreBefore = score();
steps.gradeBefore = text(by("health-grade"));
steps.findingText = finding().innerText;
steps.railBefore = text(by("rail-health"));
await shot("01-finding");

// The finding's object opens in the browser, with its detail.
click($(".finding-object", finding()));
const detail = await until("the object's detail", () => by("detail"));
await until("the pod's name in the detail", () => detail.innerText.includes(walk.pod));
await until("the describe text and the rows", () => by("describe") && $(".vrow"));
steps.openedKind = text($(".list-head h3"));
await shot("01b-object");
// Its log, from the last 15 minutes.
click(await until("the logs tab", () => $$(".bp6-tab", detail).find((t) => t.textContent === "Logs")));
const since = await until("the since choice", () => by("log-since"));
choose(since, "900");
await until("the log read again", () => by("log-state") && !text(by("log-state")).startsWith("opening"));
steps.logSince = since.value;
await shot("01c-log-since");
click($('[aria-label="Close the detail"]'));
click(by("page-health"));
await until("the finding again", () => finding());

// ---- 2. accept it for this pod -----------------------------------------------------------
click(by("finding-accept", finding()));
const dialog = await openDialog("the accept dialog");
click(by("accept-submit", dialog));
await until("the reason's message", () => dialog.innerText.includes("Say why it is accepted (up to 500 characters)."));
steps.reasonRefused = true;
await shot("02-accept-refused");
type(by("accept-reason", dialog), walk.reason);
click(by("accept-submit", dialog));
await until("the dialog to close", () => !$(".bp6-dialog"));
await until("the finding to leave", () => !finding(), 60000);
await until("the score to rise", () => score() > steps.scoreBefore, 60000);
steps.scoreAfter = score();
steps.countsAfter = text(by("health-counts"));
await until("the rail to follow", () => text(by("rail-health")) !== steps.railBefore);
steps.railAfter = text(by("rail-health"));
await shot("03-accepted");

// ---- 3. the acceptances ------------------------------------------------------------------
click(tabNamed("Accepted"));
const row = await until("the acceptance", () => by("accepted-crashloop"));
steps.acceptedRow = row.innerText;
await shot("04-acceptances");

// ---- 4. health preferences: a bad pattern is refused beside its field --------------------
click(tabNamed("Preferences"));
const excluded = await until("the excluded namespaces", () => by("health-excluded"));
type(excluded, `${inputOf(excluded).value}\nTeam-A`);
click(by("health-prefs-save"));
await until("the pattern's message", () => by("health-prefs").innerText.includes('"Team-A" is not a namespace name (a trailing * is allowed).'));
steps.patternRefused = true;
await shot("05-prefs-refused");

// ---- 5. the overview's health card -------------------------------------------------------
click(button("Overview", by("kinds")));
const card = await until("the overview's health card", () => by("overview-health") && $(".health-score", by("overview-health")));
steps.overviewScore = Number(card.textContent);
await shot("06-overview");

// ---- 6. the audit log shows the acceptance -----------------------------------------------
await openTool("Audit log");
await until("the audit rows", () => $$('[data-testid="audit-row"]').length > 0);
type(by("audit-search"), "health-accept");
await until("the filtered rows", () => $$('[data-testid="audit-row"]').length === 1);
const audit = $('[data-testid="audit-row"]');
steps.auditCells = $$("td", audit).map((td) => td.textContent);
steps.auditCount = text(by("audit-count"));
await shot("07-audit");

// ---- 7. the audit log is shipped to a Loki server, tested first --------------------------
click(tabNamed("Shipping"));
await until("the shipping settings", () => by("sink-url"));
type(by("sink-url"), walk.lokiUrl);
click(by("sink-test"));
await until("the test's answer", () => by("sink-test-ok") || $(".bp6-callout-intent-danger", by("audit-sink")));
steps.sinkTest = text(by("sink-test-ok") ?? $(".bp6-callout-intent-danger", by("audit-sink")));
click(by("sink-save"));
await until("the saved settings", () => text(by("sink-status")).includes("Shipping is on."));
for (let i = 0; i < 100 && Number(text(by("sink-shipped"))) === 0; i++) {
  click(by("sink-status-reload"));
  await sleep(200);
}
steps.shipped = Number(text(by("sink-shipped")));
await shot("08-audit-shipped");
await closeDialog();

// ---- 8. a note of this cluster -----------------------------------------------------------
await openTool("Notes");
type(await until("the cluster's note", () => by("notes-cluster-text")), walk.note);
await until("the note saved", () => $(".bp6-dialog").innerText.includes("Saved") && !$(".bp6-dialog").innerText.includes("Saving"));
await shot("09-cluster-note");
await closeDialog();
const clusterId = (await window.velor.invoke("clusters_list"))[0].id;
steps.noteStored = (await window.velor.invoke("notes_get")).tabs.find((t) => t.text === walk.note)?.id === `cluster-${clusterId}`;

steps.csp = window.__velorCsp;
return steps;
