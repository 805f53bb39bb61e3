// Shared pieces of the screens: the error callout with its hint, the notices area, buttons
// that show their work, and the copy-to-clipboard helper.
import { Button, Callout, type ButtonProps } from "@blueprintjs/core";
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import { isAppError } from "../bridge";
import { noteError } from "../lib/session";

/** An error as a person reads it: message, hint and (folded) detail. */
export function ErrorCallout({ error, title }: { error: unknown; title?: string }) {
  if (error === null || error === undefined) return null;
  const e = isAppError(error)
    ? error
    : { message: error instanceof Error ? error.message : String(error), hint: null, detail: null, code: "" };
  return (
    <Callout intent="danger" title={title ?? e.message} className="error-callout" data-testid="error">
      {title && <div>{e.message}</div>}
      {e.hint && <div className="error-hint">{e.hint}</div>}
      {e.detail && (
        <details>
          <summary>Details</summary>
          <pre className="mono error-detail">{e.detail}</pre>
        </details>
      )}
    </Callout>
  );
}

interface Notice {
  id: number;
  text: string;
  intent: "danger" | "success" | "primary";
  error?: unknown;
}

const NoticeContext = createContext<{
  fail(error: unknown, what?: string): void;
  tell(text: string): void;
}>({ fail: () => {}, tell: () => {} });

let nextNotice = 1;

export function NoticeArea({ children }: { children: ReactNode }) {
  const [notices, setNotices] = useState<Notice[]>([]);
  const drop = (id: number) => setNotices((n) => n.filter((x) => x.id !== id));
  const fail = useCallback((error: unknown, what?: string) => {
    noteError(error);
    const id = nextNotice++;
    setNotices((n) => [...n.slice(-4), { id, text: what ?? "", intent: "danger", error }]);
  }, []);
  const tell = useCallback((text: string) => {
    const id = nextNotice++;
    setNotices((n) => [...n.slice(-4), { id, text, intent: "success" }]);
  }, []);
  return (
    <NoticeContext.Provider value={{ fail, tell }}>
      {children}
      <div className="notices" data-testid="notices">
        {notices.map((n) => (
          <NoticeItem key={n.id} notice={n} drop={() => drop(n.id)} />
        ))}
      </div>
    </NoticeContext.Provider>
  );
}

// Good news goes away by itself; an error stays until it is dismissed.
function NoticeItem({ notice, drop }: { notice: Notice; drop: () => void }) {
  const isError = notice.error !== undefined;
  useEffect(() => {
    if (isError) return;
    const timer = setTimeout(drop, 5000);
    return () => clearTimeout(timer);
    // The notice and its drop belong to this item for its whole life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div className="notice">
      {isError ? (
        <ErrorCallout error={notice.error} title={notice.text || undefined} />
      ) : (
        <Callout intent={notice.intent}>{notice.text}</Callout>
      )}
      <Button size="small" variant="minimal" icon="cross" aria-label="Dismiss" onClick={drop} />
    </div>
  );
}

export const useNotices = () => useContext(NoticeContext);

/** A button whose click runs async work: it spins meanwhile and reports a failure. */
export function WorkButton({
  work,
  what,
  ...props
}: Omit<ButtonProps, "onClick" | "loading"> & { work: () => Promise<unknown>; what?: string }) {
  const [busy, setBusy] = useState(false);
  const { fail } = useNotices();
  return (
    <Button
      {...props}
      loading={busy}
      onClick={async () => {
        setBusy(true);
        try {
          await work();
        } catch (error) {
          fail(error, what);
        } finally {
          setBusy(false);
        }
      }}
    />
  );
}

/** Copies text; the web engine may refuse the clipboard API, then the selection way is used. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    if (!ok) throw new Error("The clipboard could not be used.");
  }
}
