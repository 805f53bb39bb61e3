// The rail walk: two clusters of one kubeconfig are imported; dragging the second onto the
// first puts it first, on the rail and in the stored order.
const steps = {};
await signUpKeepingKey();
click(by("import-open"));
click($("button", await until("the scanned kubeconfig", () => by("scan-entry"))));
for (const [context, name] of Object.entries(walk.clusters)) {
  const card = await until(`the context ${context}`, () => by(`context-${context}`));
  const take = $(".context-take input", card);
  if (!take.checked) click(take);
  await until("its name field", () => $(".form-row input", card));
  type($(".form-row input", card), name);
  choose($(".form-row select", card), "test");
}
click(by("import-submit"));
const railNames = () => $$(".rail-item .rail-name").map((n) => n.textContent);
await until("both clusters on the rail", () => railNames().length === 2);
steps.before = railNames();
await shot("01-rail");

// ---- drag the second onto the first ------------------------------------------------------
const [first, second] = $$(".rail-item");
const data = new DataTransfer();
const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
fire(second, "dragstart");
await frames(1);
fire(first, "dragenter");
fire(first, "dragover");
await frames(1);
steps.dropMarked = first.dataset.drop === "yes";
await shot("02-dragging");
fire(first, "drop");
fire(second, "dragend");
await until("the new order", () => railNames()[0] === steps.before[1]);
steps.after = railNames();
steps.stored = (await window.velor.invoke("clusters_list")).sort((a, b) => a.order - b.order).map((c) => c.name);
await shot("03-reordered");

steps.csp = window.__velorCsp;
return steps;
