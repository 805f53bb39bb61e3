// The measurement of bench_window_pods in the real window: after the sign-up and the import,
// the pod list of every namespace is opened and timed until its first rows are drawn and its
// full count is shown; then pages of rows are scrolled, within the slice the page holds and
// far away from it. Settings come in `walk` (the pod count).
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
await signUp(null);
await importFound("bench", "test", null);
performance.clearMarks();
const opened = performance.now();
click(await until("the pods kind", () => by("kind-core-pods")));
await until("the first rows", () => $(".vrow .vcell"), 300000);
const firstRows = performance.now() - opened;
await until("the full count", () => text(by("count")) === `${walk.pods} of ${walk.pods}`, 300000);
const fullCount = performance.now() - opened;
const firstView = performance.getEntriesByName("velor-window-first-view")[0]?.startTime ?? null;
const body = $(".vbody");
const page = body.clientHeight;
await frame();
// Frames with nothing to draw: the engine's own frame time, which every page waits for.
const idle = [];
for (let i = 0; i < 20; i++) {
  const start = performance.now();
  await frame();
  idle.push(performance.now() - start);
}
// Pages within the slice held: drawing only.
const near = [];
for (let i = 0; i < 20; i++) {
  body.scrollTop = (i % 2) * page;
  const start = performance.now();
  await frame();
  near.push(performance.now() - start);
}
// Pages far apart: the backend sends the slice, the page draws it.
const far = [];
for (let i = 1; i <= 10; i++) {
  const row = Math.floor((walk.pods * i) / 11);
  const start = performance.now();
  body.scrollTop = row * 28;
  await until("the far rows", () => $(`.vrow[data-row="${row}"] .vcell`), 30000);
  far.push(performance.now() - start);
}
return {
  pods: walk.pods,
  firstRowsMs: Math.round(firstRows),
  fullCountMs: Math.round(fullCount),
  firstRowsAfterFirstViewMs: firstView === null ? null : Math.round(opened + firstRows - firstView),
  scrolledPageMedianMs: +median(near).toFixed(1),
  scrolledPageMaxMs: +Math.max(...near).toFixed(1),
  idleFrameMedianMs: +median(idle).toFixed(1),
  scrolledPageOverIdleFrameMs: +(median(near) - median(idle)).toFixed(1),
  farPageMedianMs: Math.round(median(far)),
  drawnRows: $$(".vrow").length,
};
