// The YAML of an object opened for editing and the words for a refused apply: the server's
// bookkeeping taken out, the namespace in view filled in, a field-ownership conflict said in
// words with the fields and the manager that owns them.
import type { KubeObject } from "../api/commands";

const serverMetadata = ["resourceVersion", "uid", "managedFields", "creationTimestamp", "generation", "selfLink", "deletionTimestamp", "deletionGracePeriodSeconds"];

/** A copy of the object without what the server keeps for itself (status included). */
export function cleanForEdit(object: KubeObject): Record<string, unknown> {
  const copy = structuredClone(object) as Record<string, unknown> & { metadata: Record<string, unknown> };
  for (const key of serverMetadata) delete copy.metadata[key];
  const annotations = copy.metadata.annotations as Record<string, string> | undefined;
  if (annotations) {
    delete annotations["kubectl.kubernetes.io/last-applied-configuration"];
    delete annotations["deployment.kubernetes.io/revision"];
    if (Object.keys(annotations).length === 0) delete copy.metadata.annotations;
  }
  delete copy.status;
  return copy;
}

/** A manifest for a namespaced kind gets the namespace in view when it names none. */
export function withNamespace(manifest: unknown, namespaced: boolean, namespace: string | null): unknown {
  if (!namespaced || !namespace || !manifest || typeof manifest !== "object" || Array.isArray(manifest)) return manifest;
  const m = manifest as { metadata?: Record<string, unknown> };
  if (m.metadata && typeof m.metadata.namespace === "string" && m.metadata.namespace !== "") return manifest;
  return { ...m, metadata: { ...(m.metadata ?? {}), namespace } };
}

export interface ConflictGroup {
  manager: string;
  fields: string[];
}

/**
 * Reads the server's text of an apply conflict, either form:
 * `conflict with "kubectl": .spec.replicas` (one field) or
 * `conflicts with "helm" using apps/v1:\n- .spec.replicas\n- .spec.template` (several).
 */
export function parseConflict(detail: string): ConflictGroup[] {
  const text = detail.replace(/^Apply failed with \d+ conflicts?: /, "");
  const groups: ConflictGroup[] = [];
  let current: ConflictGroup | null = null;
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    const one = /^conflict with "([^"]*)"[^:]*: *(\S+)$/.exec(line);
    const head = /^conflicts? with "([^"]*)"[^:]*:$/.exec(line);
    if (one) {
      groups.push({ manager: one[1], fields: [one[2]] });
      current = null;
    } else if (head) {
      current = { manager: head[1], fields: [] };
      groups.push(current);
    } else if (current && line.startsWith("- ")) {
      current.fields.push(line.slice(2).trim());
    }
  }
  return groups.filter((g) => g.fields.length > 0);
}

/** The conflict in a sentence per manager, or null when the text is no conflict. */
export function explainConflict(detail: string | null | undefined): string[] | null {
  if (!detail) return null;
  const groups = parseConflict(detail);
  if (groups.length === 0) return null;
  return groups.map((g) => {
    const fields = g.fields.join(", ");
    return `${g.fields.length === 1 ? "The field" : "The fields"} ${fields} ${g.fields.length === 1 ? "is" : "are"} owned by "${g.manager}".`;
  });
}
