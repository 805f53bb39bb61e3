// Accepting a finding: the scope (this object, a namespace, the whole cluster), an optional
// last day and the reason; the backend's refusal is shown beside the field it concerns.
import { Button, Dialog, DialogBody, DialogFooter, FormGroup, InputGroup, Radio, RadioGroup, TextArea } from "@blueprintjs/core";
import { useState } from "react";
import type { ClusterRecord } from "../../api/commands";
import type { Acceptance } from "../../api/health";
import * as health from "../../api/health";
import { errorText } from "../../bridge";
import { type FindingRow, acceptanceOf, draftFor, draftProblems } from "../../lib/health";
import { ErrorCallout } from "../ui";

export function AcceptDialog({
  cluster,
  row,
  onClose,
  onAccepted,
}: {
  cluster: ClusterRecord;
  row: FindingRow;
  onClose: () => void;
  onAccepted: (a: Acceptance) => void;
}) {
  const [draft, setDraft] = useState(() => draftFor(row));
  const [tried, setTried] = useState(false);
  const [refused, setRefused] = useState<{ field: "reason" | "until" | "namespace" | null; error: unknown } | null>(null);
  const [busy, setBusy] = useState(false);
  const problems = draftProblems(draft);
  const shownProblem = (field: "reason" | "until" | "namespace") =>
    (tried ? problems[field] : undefined) ?? (refused?.field === field ? errorText(refused.error) : undefined);
  const submit = async () => {
    setTried(true);
    setRefused(null);
    if (Object.keys(problems).length > 0) return;
    setBusy(true);
    try {
      onAccepted(await health.healthAccept(cluster.id, acceptanceOf(row, draft)));
    } catch (e) {
      const text = errorText(e);
      const field = text.startsWith("Say why") ? "reason" : text.startsWith("The end date") ? "until" : text.includes("namespace name") ? "namespace" : null;
      setRefused({ field, error: e });
    } finally {
      setBusy(false);
    }
  };
  const intent = (field: "reason" | "until" | "namespace") => (shownProblem(field) ? "danger" : "none");
  return (
    <Dialog isOpen onClose={onClose} title="Accept a finding" data-testid="accept-dialog">
      <DialogBody>
        <p>
          <strong>{row.title}</strong>
          <br />
          <span className="mono">
            {row.object.kind} {row.object.namespace ? `${row.object.namespace}/` : ""}
            {row.object.name}
          </span>
        </p>
        <p className="muted">An accepted finding no longer counts in the score of {cluster.name}.</p>
        <RadioGroup
          label="Accept"
          selectedValue={draft.scope}
          onChange={(e) => setDraft({ ...draft, scope: e.currentTarget.value as typeof draft.scope })}
        >
          <Radio value="object" label={`for this ${row.object.kind} only`} data-testid="scope-object" />
          <Radio value="namespace" label="for every object of the rule in a namespace" data-testid="scope-namespace" />
          <Radio value="rule" label="for the whole cluster" data-testid="scope-rule" />
        </RadioGroup>
        {draft.scope === "namespace" && (
          <FormGroup
            label="Namespace"
            intent={intent("namespace")}
            helperText={
              shownProblem("namespace") ??
              (draft.namespace.trim().endsWith("*") ? "A namespace scope names one namespace exactly: this one covers no finding." : undefined)
            }
          >
            <InputGroup
              value={draft.namespace}
              intent={intent("namespace")}
              data-testid="accept-namespace"
              onValueChange={(namespace) => setDraft({ ...draft, namespace })}
            />
          </FormGroup>
        )}
        <FormGroup
          label="Last day (optional)"
          intent={intent("until")}
          helperText={shownProblem("until") ?? "The acceptance ends after this day (UTC); empty: no end."}
        >
          <InputGroup
            type="date"
            value={draft.until}
            intent={intent("until")}
            data-testid="accept-until"
            onValueChange={(until) => setDraft({ ...draft, until })}
          />
        </FormGroup>
        <FormGroup label="Reason" intent={intent("reason")} helperText={shownProblem("reason")}>
          <TextArea
            fill
            rows={3}
            value={draft.reason}
            intent={intent("reason")}
            data-testid="accept-reason"
            onChange={(e) => setDraft({ ...draft, reason: e.currentTarget.value })}
          />
        </FormGroup>
        {refused && refused.field === null && <ErrorCallout error={refused.error} />}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button onClick={onClose}>Cancel</Button>
            <Button intent="primary" loading={busy} onClick={submit} data-testid="accept-submit">
              Accept
            </Button>
          </>
        }
      />
    </Dialog>
  );
}
