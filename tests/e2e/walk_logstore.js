// The log-store walk through the real window: sign up, import the simulator's cluster, open
// the log-store page, have a plain-http address to another host refused beside its field, set
// and test the central Loki, give the Elasticsearch found in the cluster its own options and
// test it, read Loki's lines and volume in the explorer, search them, open the explorer from a
// pod's detail, and read the Elasticsearch lines. It returns what it saw.
const steps = {};
const must = (what, el) => {
  if (!el) throw new Error(`no ${what} on the page: ${document.body.innerText.slice(0, 1500)}`);
  return el;
};
const sel = (id) => must(`select ${id}`, $(`select[data-testid="${id}"]`) ?? $(`[data-testid="${id}"] select`));
const inputMaybe = (id) => {
  const el = by(id);
  return el && (el.matches("input, textarea") ? el : $("input, textarea", el));
};
const inputIn = (id) => {
  const el = by(id);
  return must(`field ${id}`, inputMaybe(id));
};
const count = () => text(by("lines-count"));

await signUp(null);
await importFound(walk.clusterName, "test", null);

// ---- 1. the store settings ----------------------------------------------------------------
click(await until("the log-store page", () => by("page-logs")));
click(await until("the settings tab", () => $$(".bp6-tab").find((t) => t.textContent === "Store settings")));
await until("the settings form", () => by("store-settings"));
choose(sel("central-kind"), "loki");
await until("the address field", () => by("central-url"));
type(inputIn("central-url"), "http://loki.example.com:3100");
click(by("store-save"));
await until("the refusal beside the address", () =>
  $$(".bp6-form-helper-text").find((h) => h.textContent.includes("https address")));
steps.refusal = $$(".bp6-form-helper-text").map((h) => h.textContent).join(" | ");
await shot("01-settings-refused");

type(inputIn("central-url"), walk.lokiUrl + "/");
click(by("store-save"));
await until("the saved address", () => inputIn("central-url").value === walk.lokiUrl);
steps.savedUrl = inputIn("central-url").value;
click(by("central-test"));
steps.lokiTest = text(await until("the Loki test", () => by("store-test-result") ?? $(".bp6-callout-intent-danger")));
await shot("02-loki-tested");

const found = await until("the found Elasticsearch", () => by(`found-${walk.esKey}`));
click(inputMaybe(`found-${walk.esKey}-own`) ?? $("input[type=checkbox]", found));
await until("its options", () => by(`found-${walk.esKey}-options`));
click($$("label", found).find((l) => l.textContent.includes("Do not check"))?.querySelector("input"));
type(inputIn(`found-${walk.esKey}-index`), "logs-*");
click(by("store-save"));
await frames(5);
click(by(`found-${walk.esKey}-test`));
steps.esTest = text(await until("the Elasticsearch test", () => by("store-test-result", found) ?? $(".bp6-callout-intent-danger", found), 90000));
await shot("03-es-tested");

// ---- 2. the explorer on Loki --------------------------------------------------------------
click($$(".bp6-tab").find((t) => t.textContent === "Explorer"));
await until("the explorer", () => $('select[data-testid="explorer-target"] option[value="central"]'));
choose(sel("explorer-target"), "central");
await until("the Loki query box", () => by("explorer-query"));
click(by("explorer-run"));
await until("the Loki lines", () => count()?.startsWith("240"), 60000);
steps.lokiCount = count();
steps.lokiChart = !!$(".volume-chart .uplot");
steps.lokiErrorLines = $$(".explorer-line.level-error").length;
steps.drawnLines = $$(".explorer-line").length;
await shot("04-loki-explorer");

type(inputIn("lines-search"), "level=error");
await until("the search within the results", () => count()?.includes(" of "));
steps.searchCount = count();
click(by("lines-wrap").matches("input") ? by("lines-wrap") : $("input", by("lines-wrap")));
await shot("05-search");

// ---- 3. from a pod's detail ---------------------------------------------------------------
click(await until("the pods kind", () => by("kind-core-pods")));
await chooseNamespaces(["shop"]);
click(await until("the pod row", () => $$(".vrow").find((r) => $(".vcell", r)?.textContent === "web-1")));
click(await until("the stored-logs link", () => by("open-store-logs")));
await until("the explorer of the pod", () => inputMaybe("explorer-query")?.value.includes("web-1") && $('select[data-testid="explorer-target"] option[value="central"]'));
choose(sel("explorer-target"), "central");
steps.podQuery = inputIn("explorer-query").value;
click(by("explorer-run"));
await until("the pod's lines", () => count()?.startsWith("160"), 60000);
steps.podCount = count();
await shot("06-pod-logs");

// ---- 4. the explorer on Elasticsearch, through the private forward -------------------------
choose(sel("explorer-target"), `found:${walk.esKey}`);
await until("the Elasticsearch fields", () => by("explorer-es-namespace"));
type(inputIn("explorer-es-namespace"), "shop");
type(inputIn("explorer-es-pod"), "web-2");
await frames(2);
click(by("explorer-run"));
await until("the Elasticsearch lines", () => count()?.startsWith("80") || $(".bp6-callout-intent-danger"), 90000);
steps.esCount = count() ?? text($(".bp6-callout-intent-danger"));
await until("the Elasticsearch volume", () => $(".volume-chart .uplot"));
steps.esChart = !!$(".volume-chart .uplot");
await shot("07-es-explorer");

steps.csp = window.__velorCsp;
return steps;
