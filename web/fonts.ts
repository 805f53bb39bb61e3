// The typefaces of the front end, self-hosted from their npm packages. Only the upright WOFF2
// files of the listed subsets and weights are referenced, so the build carries nothing else.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import type { Plugin } from "vite";

export interface FontFamily {
  id: string;
  family: string;
  subsets: string[];
  weights: number[];
}

const cyrGreekLatinViet = ["cyrillic", "cyrillic-ext", "greek", "latin", "latin-ext", "vietnamese"];

export const fontFamilies: FontFamily[] = [
  { id: "ibm-plex-sans", family: "IBM Plex Sans", subsets: cyrGreekLatinViet, weights: [400, 500, 600, 700] },
  {
    id: "ibm-plex-mono",
    family: "IBM Plex Mono",
    subsets: ["cyrillic", "cyrillic-ext", "latin", "latin-ext", "vietnamese"],
    weights: [400, 600],
  },
  { id: "jetbrains-mono", family: "JetBrains Mono", subsets: cyrGreekLatinViet, weights: [400, 500, 600] },
  { id: "roboto-mono", family: "Roboto Mono", subsets: cyrGreekLatinViet, weights: [400, 600] },
  {
    id: "source-code-pro",
    family: "Source Code Pro",
    subsets: ["cyrillic", "cyrillic-ext", "greek", "greek-ext", "latin", "latin-ext", "vietnamese"],
    weights: [400, 600],
  },
  { id: "red-hat-mono", family: "Red Hat Mono", subsets: ["latin", "latin-ext"], weights: [400, 600] },
];

const require = createRequire(import.meta.url);

function packageFolder(id: string): string {
  return dirname(require.resolve(`@fontsource/${id}/package.json`));
}

// One @font-face rule per family, subset and weight, with the subset's unicode-range so the
// page only fetches the files it needs.
export function fontFaceCss(families: FontFamily[] = fontFamilies): string {
  const rules: string[] = [];
  for (const f of families) {
    const folder = packageFolder(f.id);
    const ranges = JSON.parse(readFileSync(join(folder, "unicode.json"), "utf8")) as Record<string, string>;
    for (const subset of f.subsets) {
      const range = ranges[subset];
      if (!range) throw new Error(`@fontsource/${f.id} has no subset ${subset}`);
      for (const weight of f.weights) {
        const file = join(folder, "files", `${f.id}-${subset}-${weight}-normal.woff2`);
        rules.push(
          `@font-face{font-family:'${f.family}';font-style:normal;font-display:swap;` +
            `font-weight:${weight};src:url('${file}') format('woff2');unicode-range:${range};}`,
        );
      }
    }
  }
  return rules.join("\n");
}

const virtualId = "virtual:velor-fonts.css";

// Serves the generated rules as an importable style sheet.
export function velorFonts(): Plugin {
  return {
    name: "velor-fonts",
    resolveId(id) {
      return id === virtualId ? `${virtualId}` : undefined;
    },
    load(id) {
      return id === virtualId ? fontFaceCss() : undefined;
    },
  };
}
