// The head of a resource table: sort by a click, widen or narrow a column by dragging its
// edge, and a menu to hide, show and move columns. The arrangement is kept per kind.
import { Button, Checkbox, Menu, MenuDivider, MenuItem, Popover } from "@blueprintjs/core";
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  arrange,
  fitColumns,
  moveColumn,
  pageStore,
  parseSettings,
  setWidth,
  settingsKey,
  toggleHidden,
  trackOf,
  type ColumnSettings,
} from "../../lib/columnSettings";
import type { Column } from "./columns";

/** The width of an element, followed as it changes. */
export function useWidth(): [React.RefObject<HTMLDivElement | null>, number] {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, width];
}

// The row's padding, the columns button and a scroll bar take this much of the table's width.
const rowChrome = 50;

/**
 * The columns of a kind as the person arranged them, and the means to change that; in a
 * narrow table the columns that may go give way to the main ones.
 */
export function useColumnSettings(group: string, plural: string, all: Column[], width = 0) {
  const key = settingsKey(group, plural);
  const [settings, setSettings] = useState<ColumnSettings>(() => parseSettings(pageStore().getItem(key)));
  const change = useCallback(
    (next: ColumnSettings) => {
      setSettings(next);
      pageStore().setItem(key, JSON.stringify(next));
    },
    [key],
  );
  const columns = useMemo(() => {
    const arranged = arrange(all, settings);
    return width > 0 ? fitColumns(arranged, arranged.map((c) => trackOf(c, settings)), width - rowChrome) : arranged;
  }, [all, settings, width]);
  const template = columns.map((c) => trackOf(c, settings)).join(" ");
  return { columns, template, settings, change, all };
}

export type ColumnState = ReturnType<typeof useColumnSettings>;

export function ColumnHead({
  state,
  sort,
  desc,
  onSort,
}: {
  state: ColumnState;
  sort: string;
  desc: boolean;
  onSort: (id: string) => void;
}) {
  const { columns, template, settings, change, all } = state;
  const startResize = (id: string, e: React.PointerEvent<HTMLSpanElement>) => {
    e.preventDefault();
    e.stopPropagation();
    const cell = e.currentTarget.parentElement;
    if (!cell) return;
    const startX = e.clientX;
    const startWidth = cell.getBoundingClientRect().width;
    let last = settings;
    const moveTo = (ev: PointerEvent) => {
      last = setWidth(settings, id, startWidth + ev.clientX - startX);
      change(last);
    };
    const stop = () => {
      window.removeEventListener("pointermove", moveTo);
      window.removeEventListener("pointerup", stop);
    };
    window.addEventListener("pointermove", moveTo);
    window.addEventListener("pointerup", stop);
  };
  return (
    <div className="vhead-row">
      <div className="vhead" style={{ gridTemplateColumns: template }}>
        {columns.map((c) => (
          <div key={c.id} className="vhead-box">
            <button className="vhead-cell" onClick={() => onSort(c.id)} data-testid={`sort-${c.id}`} title={c.title}>
              {c.title}
              {sort === c.id && (desc ? " ▼" : " ▲")}
            </button>
            <span
              className="col-resize"
              role="separator"
              aria-label={`Width of ${c.title}`}
              onPointerDown={(e) => startResize(c.id, e)}
              onDoubleClick={() => change({ ...settings, widths: Object.fromEntries(Object.entries(settings.widths).filter(([k]) => k !== c.id)) })}
            />
          </div>
        ))}
      </div>
      <Popover
        placement="bottom-end"
        content={
          <Menu data-testid="column-menu">
            {arrange(all, { ...settings, hidden: [] }).map((c, i, list) => (
              <MenuItem
                key={c.id}
                shouldDismissPopover={false}
                text={
                  <Checkbox
                    className="column-check"
                    checked={c.id === "name" || !settings.hidden.includes(c.id)}
                    disabled={c.id === "name"}
                    label={c.title}
                    onChange={() => change(toggleHidden(settings, c.id))}
                    data-testid={`column-${c.id}`}
                  />
                }
                labelElement={
                  <span className="column-move">
                    <Button size="small" variant="minimal" icon="chevron-up" disabled={i === 0} aria-label={`Move ${c.title} left`} onClick={() => change(moveColumn(all, settings, c.id, -1))} />
                    <Button size="small" variant="minimal" icon="chevron-down" disabled={i === list.length - 1} aria-label={`Move ${c.title} right`} onClick={() => change(moveColumn(all, settings, c.id, 1))} />
                  </span>
                }
              />
            ))}
            <MenuDivider />
            <MenuItem icon="reset" text="Default columns" onClick={() => change({ order: [], hidden: [], widths: {} })} />
          </Menu>
        }
      >
        <Button size="small" variant="minimal" icon="column-layout" aria-label="Columns" title="Columns: show, hide, reorder" data-testid="columns-open" />
      </Popover>
    </div>
  );
}
