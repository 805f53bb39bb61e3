// The syntax errors of YAML text as editor diagnostics: every document of the text is read
// and each error is placed where the reader found it.
import { parseAllDocuments } from "yaml";

export interface YamlProblem {
  from: number;
  to: number;
  message: string;
  line: number;
}

export function yamlProblems(text: string): YamlProblem[] {
  const problems: YamlProblem[] = [];
  for (const doc of parseAllDocuments(text, { prettyErrors: false })) {
    const errors = "errors" in doc ? doc.errors : [];
    for (const e of errors) {
      const [start, end] = e.pos;
      // An error at the very end (an unclosed quote or bracket) is shown on the last line.
      let from = Math.max(0, Math.min(start, text.length));
      if (from === text.length && text.endsWith("\n")) from = Math.max(0, from - 1);
      const to = Math.max(from, Math.min(end, text.length));
      const line = text.slice(0, from).split("\n").length;
      problems.push({ from, to, message: e.message.split("\n")[0], line });
    }
  }
  return problems;
}
