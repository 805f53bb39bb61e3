// The tools of the header: preferences, notes (global and per cluster), the audit log and updates.
import { Button, Dialog, DialogBody, DialogFooter, InputGroup, Spinner, Tab, Tabs, TextArea } from "@blueprintjs/core";
import { useCallback, useEffect, useState } from "react";
import * as api from "../../api/commands";
import type { ClusterRecord, Notes } from "../../api/commands";
import { ErrorCallout } from "../ui";
import { AuditTool } from "./AuditTool";
import { clusterNoteText, isClusterNote, withClusterNote } from "./notes";
import { PreferencesForm } from "./PreferencesForm";
import { Updates } from "./Updates";

export type Tool = "preferences" | "notes" | "audit" | "updates";

const titles: Record<Tool, string> = { preferences: "Preferences", notes: "Notes", audit: "Audit log", updates: "Updates" };

export function ToolsDialog({
  tool,
  onClose,
  cluster = null,
  accountUser = null,
}: {
  tool: Tool;
  onClose: () => void;
  cluster?: ClusterRecord | null;
  accountUser?: string | null;
}) {
  return (
    <Dialog isOpen onClose={onClose} title={titles[tool]} className={`tools-dialog${tool === "audit" || tool === "preferences" ? " tools-dialog-wide" : ""}`} data-testid={`tool-${tool}`}>
      {tool === "preferences" && <PreferencesForm onClose={onClose} />}
      {tool === "notes" && <NotesTool onClose={onClose} cluster={cluster} />}
      {tool === "audit" && <AuditTool onClose={onClose} accountUser={accountUser} />}
      {tool === "updates" && <Updates onClose={onClose} />}
    </Dialog>
  );
}

function NotesTool({ onClose, cluster }: { onClose: () => void; cluster: ClusterRecord | null }) {
  const [notes, setNotes] = useState<Notes | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [dirty, setDirty] = useState(false);
  const [of, setOf] = useState<"global" | "cluster">(cluster ? "cluster" : "global");
  useEffect(() => {
    api.notesGet().then(setNotes, setError);
  }, []);
  const save = useCallback(async (n: Notes) => {
    try {
      await api.notesSet(n);
      setError(null);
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
  const globalTabs = notes?.tabs.filter((t) => !isClusterNote(t.id)) ?? [];
  const active = globalTabs.find((t) => t.id === notes?.active) ?? globalTabs[0];
  return (
    <>
      <DialogBody>
        <ErrorCallout error={error} />
        {!notes && !error && <Spinner size={20} />}
        {notes && cluster && (
          <Tabs id="notes-of" selectedTabId={of} onChange={(id) => setOf(id as typeof of)}>
            <Tab id="cluster" title={`Notes of ${cluster.name}`} data-testid="notes-cluster" />
            <Tab id="global" title="Notes for every cluster" data-testid="notes-global" />
          </Tabs>
        )}
        {notes && cluster && of === "cluster" && (
          <TextArea
            fill
            rows={16}
            value={clusterNoteText(notes, cluster.id)}
            placeholder={`What to remember about ${cluster.name}`}
            data-testid="notes-cluster-text"
            onChange={(e) => change(withClusterNote(notes, cluster.id, cluster.name, e.currentTarget.value))}
          />
        )}
        {notes && (!cluster || of === "global") && (
          <>
            <Tabs id="notes" selectedTabId={active?.id} onChange={(id) => change({ ...notes, active: String(id) })}>
              {globalTabs.map((t) => (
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
