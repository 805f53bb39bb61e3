// Pieces that the live-list table and the window table share.
import { Callout, InputGroup } from "@blueprintjs/core";
import type { RefObject } from "react";
import type { KubeObject, WireError } from "../../api/commands";
import { ErrorCallout } from "../ui";
import { gridTemplate, type Column } from "./columns";

export function FilterBox({
  inputRef,
  value,
  onChange,
  placeholder,
  invalid = false,
}: {
  inputRef: RefObject<HTMLInputElement | null>;
  value: string;
  onChange: (v: string) => void;
  placeholder: string;
  invalid?: boolean;
}) {
  return (
    <InputGroup
      inputRef={inputRef}
      size="small"
      leftIcon="filter"
      placeholder={placeholder}
      value={value}
      onValueChange={onChange}
      intent={invalid ? "danger" : "none"}
      data-testid="filter"
    />
  );
}

/** Why a list could not open, or why it may be out of date while it keeps its rows. */
export function ListTrouble({ kind, openError, streamError }: { kind: string; openError: unknown; streamError: WireError | null | undefined }) {
  return (
    <>
      <ErrorCallout error={openError} title={`The ${kind} list could not be opened`} />
      {streamError && (
        <Callout intent="warning" className="slim">
          The list may be out of date: {streamError.message} {streamError.hint}
        </Callout>
      )}
    </>
  );
}

export function RowCells({ columns, template, object, now }: { columns: Column[]; template?: string; object: KubeObject; now: number }) {
  return (
    <div className="vcells" style={{ gridTemplateColumns: template ?? gridTemplate(columns) }}>
      {columns.map((c) => {
        const value = String(c.value(object, now));
        const tone = c.tone?.(object, now);
        return (
          <span key={c.id} className={`vcell${tone ? ` tone-${tone}` : ""}`} title={value.length > 10 ? value : undefined}>
            {value}
          </span>
        );
      })}
    </div>
  );
}
