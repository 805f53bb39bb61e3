// The health preferences, shared by every cluster: the namespaces the report leaves out and
// the registries images may come from, one per line; problems are shown beside their field.
import { Button, FormGroup, Spinner, TextArea } from "@blueprintjs/core";
import { useEffect, useState } from "react";
import * as health from "../../api/health";
import { errorText } from "../../bridge";
import { healthPrefsProblems, linesOf } from "../../lib/health";
import { ErrorCallout, useNotices } from "../ui";

export function HealthPrefsForm() {
  const [excluded, setExcluded] = useState<string | null>(null);
  const [registries, setRegistries] = useState("");
  const [loadError, setLoadError] = useState<unknown>(null);
  const [refused, setRefused] = useState<{ field: "excluded" | "registries" | null; error: unknown } | null>(null);
  const [busy, setBusy] = useState(false);
  const { tell } = useNotices();
  const show = (p: health.HealthPrefs) => {
    setExcluded(p.excluded.join("\n"));
    setRegistries(p.registries.join("\n"));
  };
  useEffect(() => {
    health.healthPrefs().then(show, setLoadError);
  }, []);
  if (excluded === null) return loadError ? <ErrorCallout error={loadError} /> : <Spinner size={20} />;
  const prefs = { excluded: linesOf(excluded), registries: linesOf(registries) };
  const problems = healthPrefsProblems(prefs);
  const message = (field: "excluded" | "registries") =>
    problems[field] ?? (refused?.field === field ? errorText(refused.error) : undefined);
  const save = async () => {
    setRefused(null);
    if (problems.excluded || problems.registries) return;
    setBusy(true);
    try {
      show(await health.healthPrefsSave(prefs));
      tell("The health preferences were saved.");
    } catch (e) {
      const text = errorText(e);
      setRefused({ field: text.includes("namespace name") ? "excluded" : text.includes("registry") ? "registries" : null, error: e });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="health-prefs form-narrow" data-testid="health-prefs">
      <p className="muted">These hold for every cluster.</p>
      <FormGroup
        label="Namespaces left out of the report"
        helperText={message("excluded") ?? "One per line; a trailing * makes a prefix (cattle-*)."}
        intent={message("excluded") ? "danger" : "none"}
      >
        <TextArea fill rows={7} className="mono" value={excluded} data-testid="health-excluded" onChange={(e) => setExcluded(e.currentTarget.value)} />
      </FormGroup>
      <FormGroup
        label="Registries images may come from"
        helperText={message("registries") ?? "One per line, like registry.example.com; empty: any registry."}
        intent={message("registries") ? "danger" : "none"}
      >
        <TextArea fill rows={4} className="mono" value={registries} data-testid="health-registries" onChange={(e) => setRegistries(e.currentTarget.value)} />
      </FormGroup>
      {refused?.field === null && <ErrorCallout error={refused.error} />}
      <Button intent="primary" loading={busy} onClick={save} data-testid="health-prefs-save">
        Save
      </Button>
    </div>
  );
}
