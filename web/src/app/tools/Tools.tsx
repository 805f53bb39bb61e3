// The tools of the header: preferences, notes and the audit log.
import { Button, Dialog, DialogBody, DialogFooter, HTMLTable, InputGroup, NumericInput, Spinner, Tab, Tabs, TextArea } from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import * as api from "../../api/commands";
import type { Notes } from "../../api/commands";
import { ErrorCallout } from "../ui";
import { PreferencesForm } from "./PreferencesForm";

export type Tool = "preferences" | "notes" | "audit";

export function ToolsDialog({ tool, onClose }: { tool: Tool; onClose: () => void }) {
  const title = tool === "preferences" ? "Preferences" : tool === "notes" ? "Notes" : "Audit log";
  return (
    <Dialog isOpen onClose={onClose} title={title} className="tools-dialog" data-testid={`tool-${tool}`}>
      {tool === "preferences" && <PreferencesForm onClose={onClose} />}
      {tool === "notes" && <NotesTool onClose={onClose} />}
      {tool === "audit" && <AuditLog onClose={onClose} />}
    </Dialog>
  );
}

function NotesTool({ onClose }: { onClose: () => void }) {
  const [notes, setNotes] = useState<Notes | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [dirty, setDirty] = useState(false);
  useEffect(() => {
    api.notesGet().then(setNotes, setError);
  }, []);
  const save = useCallback(async (n: Notes) => {
    try {
      await api.notesSet(n);
      setDirty(false);
    } catch (e) {
      setError(e);
    }
  }, []);
  // Typing is saved after a short pause.
  useEffect(() => {
    if (!dirty || !notes) return;
    const t = setTimeout(() => void save(notes), 800);
    return () => clearTimeout(t);
  }, [notes, dirty, save]);
  const change = (n: Notes) => {
    setNotes(n);
    setDirty(true);
  };
  const active = notes?.tabs.find((t) => t.id === notes.active) ?? notes?.tabs[0];
  return (
    <>
      <DialogBody>
        <ErrorCallout error={error} />
        {!notes && !error && <Spinner size={20} />}
        {notes && (
          <>
            <Tabs id="notes" selectedTabId={active?.id} onChange={(id) => change({ ...notes, active: String(id) })}>
              {notes.tabs.map((t) => (
                <Tab key={t.id} id={t.id} title={t.title || "Untitled"} />
              ))}
              <Button
                size="small"
                variant="minimal"
                icon="add"
                aria-label="New note"
                onClick={() => {
                  const id = crypto.randomUUID();
                  change({ tabs: [...notes.tabs, { id, title: "Note", text: "" }], active: id });
                }}
              />
            </Tabs>
            {active && (
              <>
                <InputGroup
                  value={active.title}
                  onValueChange={(title) => change({ ...notes, tabs: notes.tabs.map((t) => (t.id === active.id ? { ...t, title } : t)) })}
                />
                <TextArea
                  fill
                  rows={14}
                  value={active.text}
                  onChange={(e) => {
                    const text = e.currentTarget.value;
                    change({ ...notes, tabs: notes.tabs.map((t) => (t.id === active.id ? { ...t, text } : t)) });
                  }}
                />
              </>
            )}
          </>
        )}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <span className="muted">{dirty ? "Saving…" : "Saved"}</span>
            <Button onClick={() => (notes && dirty ? save(notes).then(onClose) : onClose())}>Close</Button>
          </>
        }
      />
    </>
  );
}

function AuditLog({ onClose }: { onClose: () => void }) {
  const [limit, setLimit] = useState(200);
  const [entries, setEntries] = useState<Record<string, unknown>[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [filter, setFilter] = useState("");
  const load = useCallback(() => {
    setEntries(null);
    setError(null);
    api.auditRecent(limit).then(setEntries, setError);
  }, [limit]);
  useEffect(load, [load]);
  const text = (v: unknown) => (v === null || v === undefined ? "" : typeof v === "object" ? JSON.stringify(v) : String(v));
  const shown = (entries ?? []).filter((e) => !filter || JSON.stringify(e).toLowerCase().includes(filter.toLowerCase()));
  return (
    <>
      <DialogBody>
        <div className="panel-tools">
          <InputGroup size="small" leftIcon="filter" placeholder="Filter" value={filter} onValueChange={setFilter} />
          <label className="inline-label">
            Newest
            <NumericInput value={limit} min={1} max={5000} stepSize={100} onValueChange={(v) => Number.isFinite(v) && setLimit(v)} className="tail-input" />
          </label>
          <Button size="small" icon="refresh" onClick={load}>
            Read again
          </Button>
        </div>
        <ErrorCallout error={error} />
        {!entries && !error && <Spinner size={20} />}
        {entries && entries.length === 0 && <p className="muted">No change has been recorded yet.</p>}
        {entries && entries.length > 0 && (
          <div className="audit-table">
            <HTMLTable compact striped>
              <thead>
                <tr>
                  <th>Time</th>
                  <th>User</th>
                  <th>Cluster</th>
                  <th>Action</th>
                  <th>Object</th>
                  <th>Result</th>
                </tr>
              </thead>
              <tbody>
                {shown.map((e, i) => (
                  <tr key={i}>
                    <td className="mono">{text(e.time)}</td>
                    <td>{text(e.user)}</td>
                    <td>
                      {text(e.clusterName)} <span className="muted">{text(e.environment)}</span>
                    </td>
                    <td>{text(e.action)}</td>
                    <td className="mono">
                      {text(e.kind)} {e.namespace ? `${text(e.namespace)}/` : ""}
                      {text(e.name)}
                    </td>
                    <td>{e.error ? <span className="danger-text">{text(e.error)}</span> : "done"}</td>
                  </tr>
                ))}
              </tbody>
            </HTMLTable>
          </div>
        )}
      </DialogBody>
      <DialogFooter actions={<Button onClick={onClose}>Close</Button>} />
    </>
  );
}
