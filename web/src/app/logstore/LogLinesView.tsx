// The lines of a log query: at most 5,000, drawn in a virtual list, coloured by level, with
// wrapping, a search within the results and copying of what is shown.
import { Button, InputGroup, Switch, Tag } from "@blueprintjs/core";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useMemo, useRef, useState } from "react";
import { copyText, useNotices } from "../ui";
import type { LogLines } from "./api";
import { flattenLines } from "./logic";


export function LogLinesView({ lines }: { lines: LogLines }) {
  const [wrap, setWrap] = useState(false);
  const [search, setSearch] = useState("");
  const { tell, fail } = useNotices();
  const all = useMemo(() => flattenLines(lines), [lines]);
  const shown = useMemo(() => {
    const needle = search.trim().toLowerCase();
    return needle ? all.filter((l) => l.text.toLowerCase().includes(needle) || l.source.toLowerCase().includes(needle)) : all;
  }, [all, search]);
  const box = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: shown.length,
    getScrollElement: () => box.current,
    estimateSize: () => 18,
    overscan: 20,
  });
  return (
    <div className="explorer-lines">
      <div className="explorer-lines-head">
        <InputGroup
          size="small"
          leftIcon="search"
          placeholder="Search the results"
          value={search}
          data-testid="lines-search"
          onValueChange={setSearch}
        />
        <Switch label="Wrap" checked={wrap} data-testid="lines-wrap" onChange={(e) => setWrap(e.currentTarget.checked)} />
        <Tag minimal data-testid="lines-count">
          {shown.length === all.length ? `${all.length} lines` : `${shown.length} of ${all.length} lines`}
          {lines.truncated ? " (more in the store)" : ""}
        </Tag>
        <span className="spacer" />
        <Button
          size="small"
          icon="duplicate"
          data-testid="lines-copy"
          onClick={() =>
            copyText(shown.map((l) => `${l.time} ${l.source} ${l.text}`).join("\n")).then(
              () => tell(`${shown.length} lines copied.`),
              (e) => fail(e),
            )
          }
        >
          Copy
        </Button>
      </div>
      <div className={`explorer-lines-body${wrap ? " wrap" : ""}`} ref={box} data-testid="explorer-lines">
        <div className="explorer-lines-inner" ref={(el) => {
            if (el) el.style.height = `${virtual.getTotalSize()}px`;
          }}>
          {virtual.getVirtualItems().map((item) => {
            const line = shown[item.index];
            return (
              <div
                key={item.key}
                data-index={item.index}
                ref={(el) => {
                  if (!el) return;
                  el.style.transform = `translateY(${item.start}px)`;
                  virtual.measureElement(el);
                }}
                className={`explorer-line level-${line.level || "none"}`}
              >
                <span className="line-time">{line.time.replace("T", " ").slice(0, 23)}</span>
                <span className="line-source">{line.source}</span>
                <span className="line-text">{line.text}</span>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
