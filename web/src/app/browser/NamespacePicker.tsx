// The namespaces in view: none chosen means all; several can be chosen at once, found by a
// search over the names.
import { Button, Checkbox, InputGroup, Menu, MenuDivider, MenuItem, Popover } from "@blueprintjs/core";
import { useState } from "react";

export function namespaceLabel(chosen: string[]): string {
  if (chosen.length === 0) return "All namespaces";
  if (chosen.length === 1) return chosen[0];
  return `${chosen.length} namespaces`;
}

export function NamespacePicker({
  namespaces,
  chosen,
  onChange,
}: {
  namespaces: string[];
  chosen: string[];
  onChange: (next: string[]) => void;
}) {
  const [search, setSearch] = useState("");
  const needle = search.trim().toLowerCase();
  const shown = namespaces.filter((n) => n.toLowerCase().includes(needle));
  const toggle = (n: string) => onChange(chosen.includes(n) ? chosen.filter((c) => c !== n) : [...chosen, n].sort());
  return (
    <Popover
      placement="bottom-end"
      onClosed={() => setSearch("")}
      content={
        <div className="ns-picker" data-testid="namespace-menu">
          <InputGroup
            size="small"
            leftIcon="search"
            placeholder="Search namespaces"
            value={search}
            onValueChange={setSearch}
            autoFocus
            data-testid="namespace-search"
            onKeyDown={(e) => {
              if (e.key === "Enter" && shown.length === 1) toggle(shown[0]);
            }}
          />
          <Menu className="ns-list">
            <MenuItem
              icon={chosen.length === 0 ? "tick" : "blank"}
              text="All namespaces"
              shouldDismissPopover={false}
              onClick={() => onChange([])}
              data-testid="namespace-all"
            />
            <MenuDivider />
            {shown.map((n) => (
              <li key={n} className="ns-option">
                <Checkbox checked={chosen.includes(n)} label={n} onChange={() => toggle(n)} data-testid={`ns-${n}`} />
              </li>
            ))}
            {shown.length === 0 && <MenuItem disabled text="No namespace matches" />}
          </Menu>
        </div>
      }
    >
      <Button size="small" icon="layers" endIcon="caret-down" data-testid="namespace" title={chosen.join(", ") || "All namespaces"}>
        {namespaceLabel(chosen)}
      </Button>
    </Popover>
  );
}
