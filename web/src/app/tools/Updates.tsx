// Updates: the running version, a check, the offered version with its notes, and the install
// with its progress, after which Velor restarts.
import { Button, Callout, DialogBody, DialogFooter, ProgressBar, Spinner } from "@blueprintjs/core";
import { useEffect, useRef, useState } from "react";
import * as api from "../../api/commands";
import { Channel } from "../../bridge";
import { type UpdateProgress, type UpdateStatus, updateCheck, updateInstall } from "../../api/updates";
import { ErrorCallout } from "../ui";
import "./tools.css";

export function Updates({ onClose }: { onClose: () => void }) {
  const [version, setVersion] = useState<string | null>(null);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [installing, setInstalling] = useState(false);
  const channel = useRef<Channel<UpdateProgress> | null>(null);
  useEffect(() => {
    api.appInfo().then((i) => setVersion(i.version), () => {});
    return () => channel.current?.close();
  }, []);
  const check = async () => {
    setChecking(true);
    setError(null);
    try {
      setStatus(await updateCheck());
    } catch (e) {
      setError(e);
    } finally {
      setChecking(false);
    }
  };
  const install = async () => {
    setInstalling(true);
    setError(null);
    setProgress(null);
    channel.current?.close();
    channel.current = new Channel<UpdateProgress>(setProgress);
    try {
      // On success the program restarts and no answer comes.
      await updateInstall(channel.current);
    } catch (e) {
      setError(e);
      setInstalling(false);
    }
  };
  const fraction =
    progress?.kind === "downloading" && progress.total ? Math.min(1, progress.done / progress.total) : progress?.kind === "installing" ? 1 : undefined;
  return (
    <>
      <DialogBody>
        <p data-testid="update-current">
          This is Velor <strong>{version ?? "…"}</strong>.
        </p>
        {checking && <Spinner size={20} />}
        {status?.kind === "up_to_date" && (
          <Callout intent="success" className="compact-callout" data-testid="update-none">
            Velor is up to date.
          </Callout>
        )}
        {status?.kind === "available" && (
          <Callout intent="primary" className="compact-callout" data-testid="update-offered" title={`Velor ${status.version} is available`}>
            {status.releasedOn && <p>Released on {status.releasedOn}.</p>}
            {status.notes && <div className="update-notes">{status.notes}</div>}
          </Callout>
        )}
        {installing && (
          <div data-testid="update-progress">
            <p>
              {progress?.kind === "installing"
                ? "Installing; Velor restarts when it is done."
                : progress?.kind === "downloading"
                  ? `Downloading: ${Math.round(progress.done / 1024)} KB${progress.total ? ` of ${Math.round(progress.total / 1024)} KB` : ""}`
                  : "Checking again…"}
            </p>
            <ProgressBar value={fraction} intent="primary" />
          </div>
        )}
        <ErrorCallout error={error} />
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Close</Button>
            <Button onClick={check} loading={checking} disabled={installing} data-testid="update-check">
              Check for updates
            </Button>
            {status?.kind === "available" && (
              <Button intent="primary" onClick={install} loading={installing} data-testid="update-install">
                Install and restart
              </Button>
            )}
          </>
        }
      />
    </>
  );
}
