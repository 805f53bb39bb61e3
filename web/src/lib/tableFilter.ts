// The free-text filter of the page-side lists: every word must appear in one of the texts the
// row shows (any visible column) or in its labels; words are matched without case.
export function filterWords(filter: string): string[] {
  return filter.toLowerCase().split(/\s+/).filter(Boolean);
}

export function rowMatches(words: string[], texts: string[]): boolean {
  if (words.length === 0) return true;
  const hay = texts.join("\u0000").toLowerCase();
  return words.every((w) => hay.includes(w));
}
