// First start and sign-in: account creation with the authenticator set-up, sign-in with the
// authenticator code, sign-in with a recovery code followed by a new authenticator, the
// forgotten password, and the break-glass account reset. The throttle's wait counts down.
import { Button, Callout, Card, FormGroup, InputGroup, Tag } from "@blueprintjs/core";
import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import * as api from "../../api/commands";
import type { AccountStatus, AuthenticatorSetup } from "../../api/commands";
import { errorText, isAppError } from "../../bridge";
import { waitSeconds } from "../../lib/format";
import { copyText, ErrorCallout } from "../ui";

type Step =
  | { at: "signIn" }
  | { at: "create" }
  | { at: "createCode"; setup: AuthenticatorSetup }
  | { at: "recover" }
  | { at: "reset" }
  | { at: "newAuthenticator" }
  | { at: "codes"; codes: string[]; then: AccountStatus | null }
  | { at: "resetAccount" };

export function AuthScreen({
  status,
  onSignedIn,
}: {
  status: AccountStatus;
  onSignedIn: (status: AccountStatus) => void;
}) {
  const initial: Step = !status.exists
    ? { at: "create" }
    : status.signedIn && status.needsNewAuthenticator
      ? { at: "newAuthenticator" }
      : { at: "signIn" };
  const [step, setStep] = useState<Step>(initial);
  const userName = status.profile?.userName ?? "";
  const finish = async () => onSignedIn(await api.accountStatus());

  let body: ReactNode;
  switch (step.at) {
    case "signIn":
      body = <SignIn userName={userName} onDone={onSignedIn} go={setStep} />;
      break;
    case "create":
      body = <CreateAccount onSetup={(setup) => setStep({ at: "createCode", setup })} />;
      break;
    case "createCode":
      body = (
        <AuthenticatorCode
          title="Scan the code with your authenticator app"
          setup={step.setup}
          submit={api.accountCreateFinish}
          onCodes={(codes) => setStep({ at: "codes", codes, then: null })}
        />
      );
      break;
    case "recover":
      body = (
        <Recover
          userName={userName}
          onDone={(s) => (s.needsNewAuthenticator ? setStep({ at: "newAuthenticator" }) : onSignedIn(s))}
          back={() => setStep({ at: "signIn" })}
        />
      );
      break;
    case "reset":
      body = (
        <ResetPassword
          userName={userName}
          onCodes={(codes) => setStep({ at: "codes", codes, then: null })}
          back={() => setStep({ at: "signIn" })}
        />
      );
      break;
    case "newAuthenticator":
      body = <NewAuthenticator onCodes={(codes) => setStep({ at: "codes", codes, then: null })} />;
      break;
    case "codes":
      body = <RecoveryCodes codes={step.codes} onDone={finish} />;
      break;
    case "resetAccount":
      body = (
        <ResetAccount
          onDone={() => setStep({ at: "create" })}
          back={() => setStep({ at: "signIn" })}
        />
      );
      break;
  }
  return (
    <div className="auth-screen" data-testid="auth">
      <Card className="auth-card" elevation={2}>
        {body}
      </Card>
    </div>
  );
}

/** Runs a form's work; a throttle answer is turned into a countdown that keeps the form shut. */
function useFormWork() {
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [waitUntil, setWaitUntil] = useState<number | null>(null);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (waitUntil === null) return;
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [waitUntil]);
  const left = waitUntil === null ? 0 : Math.max(0, Math.ceil((waitUntil - now) / 1000));
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(e);
      const seconds = isAppError(e) ? waitSeconds(e.message) : null;
      if (seconds !== null) {
        setWaitUntil(Date.now() + seconds * 1000);
        setNow(Date.now());
      }
    } finally {
      setBusy(false);
    }
  };
  const errorView =
    left > 0 ? (
      <Callout intent="warning" data-testid="throttle">
        Too many tries. Wait {left} seconds before the next try.
      </Callout>
    ) : (
      <ErrorCallout error={error} />
    );
  return { run, busy, blocked: left > 0, errorView };
}

function Field({
  label,
  value,
  set,
  type = "text",
  testId,
  autoFocus,
}: {
  label: string;
  value: string;
  set: (v: string) => void;
  type?: string;
  testId: string;
  autoFocus?: boolean;
}) {
  return (
    <FormGroup label={label} labelFor={testId}>
      <InputGroup
        id={testId}
        data-testid={testId}
        type={type}
        value={value}
        autoFocus={autoFocus}
        onValueChange={set}
      />
    </FormGroup>
  );
}

function SignIn({
  userName: initialUser,
  onDone,
  go,
}: {
  userName: string;
  onDone: (s: AccountStatus) => void;
  go: (s: Step) => void;
}) {
  const [user, setUser] = useState(initialUser);
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const { run, busy, blocked, errorView } = useFormWork();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => onDone(await api.accountSignIn(user, password, code.replace(/\s/g, ""))));
  };
  return (
    <form onSubmit={submit}>
      <h2>Sign in to Velor</h2>
      <Field label="User name" value={user} set={setUser} testId="signin-user" autoFocus={!user} />
      <Field label="Password" value={password} set={setPassword} type="password" testId="signin-password" autoFocus={!!user} />
      <Field label="Authenticator code" value={code} set={setCode} testId="signin-code" />
      {errorView}
      <div className="form-actions">
        <Button type="submit" intent="primary" loading={busy} disabled={blocked} data-testid="signin-submit">
          Sign in
        </Button>
      </div>
      <div className="auth-links">
        <Button variant="minimal" size="small" onClick={() => go({ at: "recover" })}>
          Lost your authenticator? Use a recovery code
        </Button>
        <Button variant="minimal" size="small" onClick={() => go({ at: "reset" })}>
          Forgot your password?
        </Button>
        <Button variant="minimal" size="small" intent="danger" onClick={() => go({ at: "resetAccount" })}>
          Nothing left to sign in with? Reset the account
        </Button>
      </div>
    </form>
  );
}

function CreateAccount({ onSetup }: { onSetup: (s: AuthenticatorSetup) => void }) {
  const [firstName, setFirst] = useState("");
  const [lastName, setLast] = useState("");
  const [userName, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const { run, busy, errorView } = useFormWork();
  const mismatch = repeat !== "" && repeat !== password;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (mismatch) return;
    void run(async () => onSetup(await api.accountCreateBegin({ firstName, lastName, userName, password })));
  };
  return (
    <form onSubmit={submit}>
      <h2>Create your Velor account</h2>
      <p className="muted">
        The account stays on this computer. It protects your clusters with a password and an
        authenticator app.
      </p>
      <div className="form-row">
        <Field label="First name" value={firstName} set={setFirst} testId="create-first" autoFocus />
        <Field label="Last name" value={lastName} set={setLast} testId="create-last" />
      </div>
      <Field label="User name" value={userName} set={setUser} testId="create-user" />
      <Field label="Password (10 or more characters, letters and digits)" value={password} set={setPassword} type="password" testId="create-password" />
      <Field label="Repeat the password" value={repeat} set={setRepeat} type="password" testId="create-repeat" />
      {mismatch && <Callout intent="warning">The two passwords differ.</Callout>}
      {errorView}
      <div className="form-actions">
        <Button type="submit" intent="primary" loading={busy} disabled={mismatch || !repeat} data-testid="create-submit">
          Continue
        </Button>
      </div>
    </form>
  );
}

function svgUrl(svg: string): string {
  return `data:image/svg+xml;base64,${btoa(unescape(encodeURIComponent(svg)))}`;
}

function AuthenticatorCode({
  title,
  setup,
  submit,
  onCodes,
}: {
  title: string;
  setup: AuthenticatorSetup;
  submit: (code: string) => Promise<string[]>;
  onCodes: (codes: string[]) => void;
}) {
  const [code, setCode] = useState("");
  const { run, busy, blocked, errorView } = useFormWork();
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void run(async () => onCodes(await submit(code.replace(/\s/g, ""))));
      }}
    >
      <h2>{title}</h2>
      <div className="qr-block">
        <img className="qr" src={svgUrl(setup.qrSvg)} alt="QR code of the authenticator key" />
        <div>
          <p className="muted">Or type this key into the app:</p>
          <code className="manual-key" data-testid="manual-key">
            {setup.manualKey}
          </code>
        </div>
      </div>
      <Field label="Code shown by the app" value={code} set={setCode} testId="totp-code" autoFocus />
      {errorView}
      <div className="form-actions">
        <Button type="submit" intent="primary" loading={busy} disabled={blocked} data-testid="totp-submit">
          Confirm
        </Button>
      </div>
    </form>
  );
}

function NewAuthenticator({ onCodes }: { onCodes: (codes: string[]) => void }) {
  const [setup, setSetup] = useState<AuthenticatorSetup | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    api.accountTotpBegin().then(setSetup, setError);
  }, []);
  if (error) return <ErrorCallout error={error} title="The new authenticator could not be prepared" />;
  if (!setup) return <p>Preparing a new authenticator…</p>;
  return (
    <AuthenticatorCode
      title="Set up a new authenticator"
      setup={setup}
      submit={api.accountTotpFinish}
      onCodes={onCodes}
    />
  );
}

function RecoveryCodes({ codes, onDone }: { codes: string[]; onDone: () => Promise<void> }) {
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const text = codes.join("\n") + "\n";
  return (
    <div data-testid="recovery-codes">
      <h2>Your recovery codes</h2>
      <Callout intent="warning">
        Keep these codes somewhere safe. Each one signs you in once when you lose your
        authenticator or forget your password. They are shown only now.
      </Callout>
      <ol className="codes mono">
        {codes.map((c) => (
          <li key={c}>{c}</li>
        ))}
      </ol>
      <div className="form-actions">
        <Button
          icon="clipboard"
          onClick={() => copyText(text).then(() => setNote("Copied."), setError)}
        >
          Copy
        </Button>
        <Button
          icon="floppy-disk"
          onClick={() =>
            api
              .fileSaveText("velor-recovery-codes", "txt", text)
              .then((path) => setNote(path ? `Saved to ${path}.` : "Not saved."), setError)
          }
        >
          Save to file
        </Button>
        <Button intent="primary" data-testid="codes-done" onClick={() => onDone().catch(setError)}>
          I have kept them
        </Button>
      </div>
      {note && <Tag minimal>{note}</Tag>}
      <ErrorCallout error={error} />
    </div>
  );
}

function Recover({
  userName: initialUser,
  onDone,
  back,
}: {
  userName: string;
  onDone: (s: AccountStatus) => void;
  back: () => void;
}) {
  const [user, setUser] = useState(initialUser);
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const { run, busy, blocked, errorView } = useFormWork();
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void run(async () => onDone(await api.accountRecover(user, password, code.trim())));
      }}
    >
      <h2>Sign in with a recovery code</h2>
      <p className="muted">Afterwards you set up a new authenticator.</p>
      <Field label="User name" value={user} set={setUser} testId="recover-user" />
      <Field label="Password" value={password} set={setPassword} type="password" testId="recover-password" />
      <Field label="Recovery code" value={code} set={setCode} testId="recover-code" />
      {errorView}
      <div className="form-actions">
        <Button onClick={back}>Back</Button>
        <Button type="submit" intent="primary" loading={busy} disabled={blocked}>
          Sign in
        </Button>
      </div>
    </form>
  );
}

function ResetPassword({
  userName: initialUser,
  onCodes,
  back,
}: {
  userName: string;
  onCodes: (codes: string[]) => void;
  back: () => void;
}) {
  const [user, setUser] = useState(initialUser);
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const { run, busy, blocked, errorView } = useFormWork();
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void run(async () => onCodes(await api.accountResetPassword(user, code.trim(), password)));
      }}
    >
      <h2>Choose a new password</h2>
      <Field label="User name" value={user} set={setUser} testId="reset-user" />
      <Field label="Recovery code" value={code} set={setCode} testId="reset-code" />
      <Field label="New password" value={password} set={setPassword} type="password" testId="reset-password" />
      {errorView}
      <div className="form-actions">
        <Button onClick={back}>Back</Button>
        <Button type="submit" intent="primary" loading={busy} disabled={blocked}>
          Set the password
        </Button>
      </div>
    </form>
  );
}

function ResetAccount({ onDone, back }: { onDone: () => void; back: () => void }) {
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<unknown>(null);
  return (
    <div>
      <h2>Reset the account</h2>
      <Callout intent="danger">
        This removes the account of this computer, its authenticator and its session. Your
        clusters stay, but you create a new account to open them. Type RESET to go on.
      </Callout>
      <Field label="Type RESET" value={typed} set={setTyped} testId="reset-account-typed" />
      <ErrorCallout error={error} />
      <div className="form-actions">
        <Button onClick={back}>Back</Button>
        <Button
          intent="danger"
          disabled={typed !== "RESET"}
          onClick={() => api.accountResetAccount().then(onDone, (e) => setError(errorText(e) && e))}
        >
          Reset the account
        </Button>
      </div>
    </div>
  );
}
