// The menu of a row (right click): open its detail, follow its links, run its kind's actions
// (turned off with the reason on a read-only cluster), copy its name.
import { Menu, MenuDivider, MenuItem } from "@blueprintjs/core";
import type { ClusterRecord, DiscoveredKind, KubeObject } from "../../api/commands";
import { linkLabel, linksOf, type LinkTarget } from "../../lib/links";
import { actionTitles, actionsFor, type ActionType } from "../changes/ActionsBar";
import { readOnlyReason } from "./Browser";

export function RowMenu({
  cluster,
  kind,
  object,
  onOpen,
  onAction,
  onLink,
}: {
  cluster: ClusterRecord;
  kind: DiscoveredKind;
  object: KubeObject;
  onOpen: () => void;
  onAction: (type: ActionType) => void;
  onLink: (link: LinkTarget) => void;
}) {
  const actions = actionsFor(kind);
  const links = linksOf(kind.kind, object);
  return (
    <Menu data-testid="row-menu">
      <MenuItem icon="eye-open" text="Open" onClick={onOpen} />
      {links.map((l) => (
        <MenuItem key={`${l.relation}-${linkLabel(l)}`} icon="link" text={`${l.relation}: ${linkLabel(l)}`} onClick={() => onLink(l)} />
      ))}
      {actions.length > 0 && <MenuDivider title={cluster.readOnly ? "Read-only cluster" : undefined} />}
      {actions.map((a) => (
        <MenuItem
          key={a}
          icon={a === "delete" ? "trash" : undefined}
          intent={a === "delete" || a === "drain" ? "danger" : "none"}
          text={`${actionTitles[a]}…`}
          disabled={cluster.readOnly}
          title={cluster.readOnly ? readOnlyReason : undefined}
          onClick={() => onAction(a)}
          data-testid={`row-action-${a}`}
        />
      ))}
      <MenuDivider />
      <MenuItem icon="duplicate" text="Copy name" onClick={() => void navigator.clipboard?.writeText(object.metadata.name).catch(() => {})} />
    </Menu>
  );
}
