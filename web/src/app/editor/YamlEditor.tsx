// The YAML editor of the window's dialogs (CodeMirror 6): line numbers, folding, search
// (Ctrl+F), undo history, YAML highlighting and the text's syntax errors marked in place and
// listed under the editor. Its styles are constructed style sheets, which the page's policy
// allows. The view is reachable as `velorEditor` on its element, for the window's tests.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { yaml } from "@codemirror/lang-yaml";
import { bracketMatching, foldGutter, foldKeymap, indentOnInput, syntaxHighlighting, HighlightStyle } from "@codemirror/language";
import { lintGutter, linter, type Diagnostic } from "@codemirror/lint";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { EditorState } from "@codemirror/state";
import { EditorView, drawSelection, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers } from "@codemirror/view";
import { tags } from "@lezer/highlight";
import { useEffect, useRef, useState } from "react";
import { installConstructedStyles } from "../../lib/constructedStyles";
import { yamlProblems, type YamlProblem } from "./yamlLint";
import "./editor.css";

installConstructedStyles();

const theme = EditorView.theme(
  {
    "&": { backgroundColor: "#1c2127", color: "#e5e8eb", fontSize: "12.5px", border: "1px solid #2f343c", borderRadius: "3px" },
    "&.cm-focused": { outline: "1px solid #4c90f0" },
    ".cm-content": { fontFamily: "var(--velor-mono)", caretColor: "#f6f7f9" },
    ".cm-gutters": { backgroundColor: "#1c2127", color: "#738091", border: "none" },
    ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "rgba(255,255,255,0.04)" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "rgba(76,144,240,0.35)" },
    ".cm-scroller": { fontFamily: "var(--velor-mono)" },
    ".cm-panels": { backgroundColor: "#252a31", color: "#e5e8eb" },
    ".cm-searchMatch": { backgroundColor: "rgba(209,152,11,0.35)" },
    ".cm-tooltip": { backgroundColor: "#252a31", border: "1px solid #404854" },
  },
  { dark: true },
);

const colours = HighlightStyle.define([
  { tag: [tags.propertyName, tags.definition(tags.propertyName)], color: "#8abbff" },
  { tag: [tags.string, tags.special(tags.string)], color: "#72ca9b" },
  { tag: [tags.number, tags.bool, tags.null], color: "#fbb360" },
  { tag: tags.comment, color: "#738091", fontStyle: "italic" },
  { tag: [tags.keyword, tags.typeName, tags.labelName], color: "#d69fd6" },
  { tag: tags.meta, color: "#abb3bf" },
]);

const yamlLinter = linter(
  (view): Diagnostic[] =>
    yamlProblems(view.state.doc.toString()).map((p) => ({ from: p.from, to: p.to, severity: "error", message: p.message })),
  { delay: 300 },
);

export function YamlEditor({
  value,
  onChange,
  readOnly = false,
  minHeight = 240,
  maxHeight,
  testId,
  onProblems,
}: {
  value: string;
  onChange?: (text: string) => void;
  readOnly?: boolean;
  minHeight?: number;
  maxHeight?: number;
  testId?: string;
  onProblems?: (problems: YamlProblem[]) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const [problems, setProblems] = useState<YamlProblem[]>([]);
  const latest = useRef({ onChange, onProblems });
  latest.current = { onChange, onProblems };

  useEffect(() => {
    const parent = host.current;
    if (!parent) return;
    const check = (text: string) => {
      const found = yamlProblems(text);
      setProblems(found);
      latest.current.onProblems?.(found);
    };
    const editor = new EditorView({
      parent,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          highlightActiveLineGutter(),
          foldGutter(),
          lintGutter(),
          history(),
          drawSelection(),
          indentOnInput(),
          bracketMatching(),
          highlightActiveLine(),
          highlightSelectionMatches(),
          search({ top: true }),
          yaml(),
          syntaxHighlighting(colours),
          yamlLinter,
          theme,
          EditorState.tabSize.of(2),
          EditorState.readOnly.of(readOnly),
          EditorView.editable.of(!readOnly),
          keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap, ...foldKeymap, indentWithTab]),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged) return;
            const text = u.state.doc.toString();
            latest.current.onChange?.(text);
            check(text);
          }),
        ],
      }),
    });
    view.current = editor;
    (parent as HTMLElement & { velorEditor?: EditorView }).velorEditor = editor;
    check(value);
    return () => {
      editor.destroy();
      view.current = null;
    };
    // The editor is made once; later values from outside are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [readOnly]);

  useEffect(() => {
    const editor = view.current;
    if (editor && editor.state.doc.toString() !== value)
      editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: value } });
  }, [value]);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    el.style.minHeight = `${minHeight}px`;
    el.style.maxHeight = maxHeight ? `${maxHeight}px` : "";
  }, [minHeight, maxHeight]);

  return (
    <div className="yaml-editor" data-testid={testId}>
      <div className="yaml-editor-host" ref={host} />
      {problems.length > 0 && (
        <div className="yaml-problems" data-testid="yaml-problems">
          {problems.slice(0, 5).map((p, i) => (
            <div key={i}>
              Line {p.line}: {p.message}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
