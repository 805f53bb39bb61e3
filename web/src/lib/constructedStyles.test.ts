import { describe, expect, it } from "vitest";
import { installConstructedStyles, type SheetHost } from "./constructedStyles";

function fakeDocument() {
  const made: string[] = [];
  const doc: SheetHost & { made: string[] } = {
    made,
    adoptedStyleSheets: [],
    createElement: ((tag: string) => {
      made.push(tag);
      return { tag, hidden: false, remove() {} } as unknown as HTMLElement;
    }) as Document["createElement"],
  };
  return doc;
}

class FakeSheet {
  text = "";
  replaceSync(text: string) {
    this.text = text;
  }
}

describe("constructed styles", () => {
  it("puts a style element's text into an adopted sheet and drops it on removal", () => {
    const doc = fakeDocument();
    installConstructedStyles(doc, () => new FakeSheet());
    const style = doc.createElement("style");
    expect(doc.made).toEqual(["velor-style"]);
    style.textContent = ".a { color: red }";
    style.textContent = ".a { color: blue }";
    expect(doc.adoptedStyleSheets).toHaveLength(1);
    expect((doc.adoptedStyleSheets[0] as unknown as FakeSheet).text).toBe(".a { color: blue }");
    expect(style.textContent).toBe(".a { color: blue }");
    style.remove();
    expect(doc.adoptedStyleSheets).toHaveLength(0);
  });

  it("leaves other elements alone and installs once", () => {
    const doc = fakeDocument();
    installConstructedStyles(doc, () => new FakeSheet());
    installConstructedStyles(doc, () => new FakeSheet());
    doc.createElement("div");
    doc.createElement("STYLE");
    expect(doc.made).toEqual(["div", "velor-style"]);
  });
});
