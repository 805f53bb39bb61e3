// A chart's README as Markdown. Raw HTML stays text; links would take the page away and
// images come from other hosts, which the page's policy refuses: links show their address on
// hover, images their description.
import Markdown, { type Components } from "react-markdown";

const parts: Components = {
  a: ({ children, href }) => (
    <span className="md-link" title={href}>
      {children}
    </span>
  ),
  img: ({ alt }) => (alt ? <span className="muted">[{alt}]</span> : null),
};

export function Readme({ text }: { text: string }) {
  return <Markdown components={parts}>{text}</Markdown>;
}
