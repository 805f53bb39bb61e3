// The change guard made visible in a dialog: why a read-only cluster refuses, the plain
// confirmation of a confirming cluster, the typed cluster name on production.
import { Callout, FormGroup, InputGroup } from "@blueprintjs/core";
import type { GuardNeed } from "../../lib/guard";

export function GuardPanel({ need, typed, setTyped }: { need: GuardNeed; typed: string; setTyped: (v: string) => void }) {
  switch (need.kind) {
    case "refused":
      return (
        <Callout intent="danger" icon="lock" title={need.message} data-testid="guard-refused">
          {need.hint}
        </Callout>
      );
    case "typeName":
      return (
        <Callout intent="danger" icon="warning-sign" title="This is a PRODUCTION cluster" data-testid="guard-prod">
          <FormGroup label={<>Type the cluster name <b className="mono">{need.name}</b> to confirm.</>} labelFor="guard-typed">
            <InputGroup
              id="guard-typed"
              data-testid="guard-typed"
              value={typed}
              onValueChange={setTyped}
              autoFocus
              autoComplete="off"
              spellCheck={false}
            />
          </FormGroup>
        </Callout>
      );
    case "confirm":
      return (
        <Callout intent="warning" data-testid="guard-confirm">
          This cluster asks for a confirmation of every change.
        </Callout>
      );
    default:
      return null;
  }
}
