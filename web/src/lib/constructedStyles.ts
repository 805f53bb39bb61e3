// The page's policy refuses the text of <style> elements, and some libraries (the terminal's
// renderer) write their rules into style elements that they create. This turns every style
// element made by script into a stand-in whose text goes into a constructed style sheet that
// the document adopts, which the policy allows; removing the stand-in drops its sheet.

export interface SheetHost {
  adoptedStyleSheets: CSSStyleSheet[];
  createElement: Document["createElement"];
}

type MakeSheet = () => Pick<CSSStyleSheet, "replaceSync">;

const installed = new WeakSet<object>();

const engineHasSheets = () =>
  typeof document !== "undefined" &&
  typeof CSSStyleSheet !== "undefined" &&
  typeof CSSStyleSheet.prototype.replaceSync === "function" &&
  "adoptedStyleSheets" in document;

export function installConstructedStyles(given?: SheetHost, givenMaker?: MakeSheet): void {
  // An engine without constructed sheets (the unit tests' document) keeps its style elements.
  if (!givenMaker && !engineHasSheets()) return;
  const doc: SheetHost = given ?? document;
  if (installed.has(doc)) return;
  const makeSheet: MakeSheet = givenMaker ?? (() => new CSSStyleSheet());
  installed.add(doc);
  const create = doc.createElement.bind(doc) as (tag: string, options?: ElementCreationOptions) => HTMLElement;
  const patched = (tag: string, options?: ElementCreationOptions) => {
    if (tag.toLowerCase() !== "style") return create(tag, options);
    return styleStandIn(doc, create("velor-style"), makeSheet);
  };
  Object.defineProperty(doc, "createElement", { value: patched, configurable: true, writable: true });
}

function styleStandIn(doc: SheetHost, element: HTMLElement, makeSheet: MakeSheet): HTMLElement {
  const sheet = makeSheet() as CSSStyleSheet;
  let text = "";
  let adopted = false;
  element.hidden = true;
  Object.defineProperty(element, "textContent", {
    configurable: true,
    get: () => text,
    set: (value: string | null) => {
      text = value ?? "";
      sheet.replaceSync(text);
      if (!adopted) {
        doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
        adopted = true;
      }
    },
  });
  const remove = element.remove.bind(element);
  Object.defineProperty(element, "remove", {
    configurable: true,
    value: () => {
      if (adopted) doc.adoptedStyleSheets = doc.adoptedStyleSheets.filter((s) => s !== sheet);
      adopted = false;
      remove();
    },
  });
  return element;
}
