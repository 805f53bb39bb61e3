// Helpers of the scripts that drive the main page like a person: find, type, choose, click,
// wait, take a picture, and the authenticator's code. A script puts its settings in `walk`
// and these helpers in front of its own steps; the whole runs as the body of an async function.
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

// Creates the account (the first screen of a fresh start) and keeps the recovery codes;
// `shots` names the pictures of the authenticator and the codes, or is null for none.
async function signUp(shots) {
  await until("the account screen", () => by("create-first"));
  type(by("create-first"), "Ada");
  type(by("create-last"), "Lovelace");
  type(by("create-user"), "ada");
  type(by("create-password"), "analytical42engine");
  type(by("create-repeat"), "analytical42engine");
  click(by("create-submit"));
  const key = await until("the authenticator key", () => text(by("manual-key")));
  if (shots) await shot(shots[0]);
  type(by("totp-code"), await totp(key));
  click(by("totp-submit"));
  await until("the recovery codes", () => by("recovery-codes"));
  const codes = $$(".codes li").length;
  if (shots) await shot(shots[1]);
  click(by("codes-done"));
  await until("the workspace", () => by("cluster-rail"));
  return codes;
}

// Chooses exactly these namespaces in the browser's namespace picker (none: all namespaces).
async function chooseNamespaces(names) {
  click(await until("the namespace picker", () => by("namespace")));
  const menu = await until("the namespace menu", () => by("namespace-menu"));
  click(by("namespace-all", menu));
  for (const name of names) {
    type(by("namespace-search", menu), name);
    const box = await until(`the namespace ${name}`, () => by(`ns-${name}`, menu) && inputOf(by(`ns-${name}`, menu)));
    if (!box.checked) click(box);
  }
  type(by("namespace-search", menu), "");
  await until("the chosen namespaces", () => names.every((n) => by(`ns-${n}`, menu) && inputOf(by(`ns-${n}`, menu)).checked));
  // Escape closes the menu, as it does for a person.
  (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  await until("the namespace menu to close", () => !by("namespace-menu"));
}

// Imports the one kubeconfig the scan finds, its context named and put in an environment,
// after a connection test; `shots` as for signUp.
async function importFound(clusterName, environment, shots) {
  click(by("import-open"));
  const entry = await until("the scanned kubeconfig", () => by("scan-entry"));
  const scanned = entry.innerText;
  if (shots) await shot(shots[0]);
  click($("button", entry));
  const card = await until("the context", () => $$('[data-testid^="context-"]').find((e) => e.dataset.testid !== "context-"));
  type($(".form-row input", card), clusterName);
  choose($(".form-row select", card), environment);
  click($$("button", card).find((b) => b.textContent.includes("Test connection")));
  await until("the connection test", () => by("health", card) || $(".bp6-callout-intent-danger", card));
  const connectionTest = text(by("health", card));
  if (shots) await shot(shots[1]);
  click(by("import-submit"));
  await until("the imported cluster", () => by(`cluster-${clusterName}`) && by("browser"));
  return { scanned, connectionTest, context: card.dataset.testid.slice("context-".length) };
}
