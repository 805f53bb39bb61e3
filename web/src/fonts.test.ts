import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { fontFaceCss, fontFamilies } from "../fonts";

describe("fonts", () => {
  it("declares every subset and weight of the six typefaces as one upright WOFF2 file", () => {
    const css = fontFaceCss();
    const files = [...css.matchAll(/url\('([^']+)'\)/g)].map((m) => m[1]);
    expect(files).toHaveLength(82);
    expect(new Set(files).size).toBe(82);
    for (const file of files) {
      expect(file).toMatch(/-normal\.woff2$/);
      expect(existsSync(file)).toBe(true);
    }
    expect(css).not.toContain(".woff'");
    expect(fontFamilies.map((f) => f.family)).toEqual([
      "IBM Plex Sans",
      "IBM Plex Mono",
      "JetBrains Mono",
      "Roboto Mono",
      "Source Code Pro",
      "Red Hat Mono",
    ]);
  });
});
