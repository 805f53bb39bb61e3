// The news walk, in two starts of the program. First: the news sources are set (feeds of the
// local feed server, built-in ones off), the news sources show in the preferences, the
// cluster's page shows the news matched to what runs in it, the report groups the items by
// source and names the source that failed, and one item is marked read. Second start: the
// mark is still there, and "mark all read" marks the rest.
const steps = {};
const items = () => $$('[data-testid="news-item"]');
const itemNamed = (title) => items().find((i) => $(".news-title", i)?.textContent === title);

if (walk.phase === "first") {
  steps.key = await signUpKeepingKey();
  const prefs = await window.velor.invoke("preferences_get");
  prefs.news = { custom: walk.sources, disabled: walk.builtIn, intervalMinutes: 60 };
  await window.velor.invoke("preferences_set", { preferences: prefs });
  Object.assign(steps, await importFound(walk.clusterName, "test", null));

  // ---- 1. the sources in the preferences -------------------------------------------------
  await openTool("Preferences");
  click(await until("the news tab", () => tabNamed("News")));
  await until("the custom sources", () => by("prefs-source-0"));
  steps.sourcesShown = $$('[data-testid^="prefs-source-"]').length;
  await shot("01-prefs-sources");
  await closeDialog();

  // ---- 2. the cluster's news ---------------------------------------------------------------
  click(await until("the news page entry", () => by("page-news")));
  await until("the cluster's news", () => by("news-page") && (items().length > 0 || document.body.innerText.includes("No news concerns")), 120000);
  steps.matched = $$('[data-testid="news-matched"]').map((m) => m.textContent);
  await shot("02-cluster-news");

  // ---- 3. the whole report, by source, with the failed source ------------------------------
  click(tabNamed("All news"));
  await until("the report's items", () => $$(".news-source").length > 0);
  steps.sourceGroups = $$(".news-source h4").map((h) => h.textContent);
  steps.failed = text(by("news-failed"));
  const item = await until("the item to mark", () => itemNamed(walk.markTitle));
  steps.unreadBefore = items().filter((i) => i.dataset.read === "no").length;
  click($('[aria-label="Mark read"]', item));
  await until("the mark", () => itemNamed(walk.markTitle).dataset.read === "yes");
  await shot("03-report-marked");
} else {
  steps.start = await signIn(walk.key);
  click(await until("the news page entry", () => by("page-news")));
  click(await until("the all news tab", () => tabNamed("All news")));
  await until("the report's items", () => itemNamed(walk.markTitle), 120000);
  steps.markKept = itemNamed(walk.markTitle).dataset.read;
  steps.unreadAfterRestart = items().filter((i) => i.dataset.read === "no").length;
  await shot("04-after-restart");
  click(by("news-mark-all"));
  await until("every item read", () => items().every((i) => i.dataset.read === "yes"));
  steps.unreadAfterAll = items().filter((i) => i.dataset.read === "no").length;
  await shot("05-all-read");
}
steps.csp = window.__velorCsp;
return steps;
