// More helpers of the window's walks: sign-up that keeps the authenticator key for a later
// sign-in, sign-in, buttons found by their text, and the tools of the user bar.
const button = (label, root = document) =>
  $$("button", root).find((b) => (($(".bp6-button-text", b) ?? b).textContent ?? "").trim() === label);
const tabNamed = (label, root = document) => $$(".bp6-tab", root).find((t) => t.textContent.trim().startsWith(label));

async function signUpKeepingKey() {
  await until("the account screen", () => by("create-first"));
  type(by("create-first"), "Ada");
  type(by("create-last"), "Lovelace");
  type(by("create-user"), "ada");
  type(by("create-password"), "analytical42engine");
  type(by("create-repeat"), "analytical42engine");
  click(by("create-submit"));
  const key = await until("the authenticator key", () => text(by("manual-key")));
  type(by("totp-code"), await totp(key));
  click(by("totp-submit"));
  await until("the recovery codes", () => by("recovery-codes"));
  click(by("codes-done"));
  await until("the workspace", () => by("cluster-rail"));
  return key;
}

// Signs in, unless the session of an earlier start is still open.
async function signIn(key) {
  await until("the sign-in screen or the workspace", () => by("signin-password") || by("cluster-rail"));
  if (by("cluster-rail")) return "session kept";
  type(by("signin-user"), "ada");
  type(by("signin-password"), "analytical42engine");
  type(by("signin-code"), await totp(key));
  click(by("signin-submit"));
  await until("the workspace", () => by("cluster-rail"));
  return "signed in";
}

// A dialog that has finished its opening animation.
const openDialog = (what) => until(what, () => !$(".bp6-overlay-enter, .bp6-overlay-enter-active") && $(".bp6-dialog"));

async function openTool(label) {
  click(await until(`the ${label} button`, () => button(label, $(".user-bar"))));
  return openDialog(`the ${label} dialog`);
}

async function closeDialog() {
  const dialog = $(".bp6-dialog");
  if (!dialog) return;
  click(button("Close", dialog) ?? $(".bp6-dialog-close-button", dialog));
  await until("the dialog to close", () => !$(".bp6-dialog"));
}
