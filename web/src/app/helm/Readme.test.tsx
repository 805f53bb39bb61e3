// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Readme } from "./Readme";

afterEach(cleanup);

describe("chart README", () => {
  it("renders Markdown without raw HTML, links that leave the page or outside images", () => {
    const { container } = render(
      <Readme text={"# Shop\n\nSee [the docs](https://docs.example).\n\n![logo](https://img.example/logo.png)\n\n<script>alert(1)</script><b>bold</b>\n\n```yaml\nreplicas: 1\n```\n"} />,
    );
    expect(container.querySelector("h1")?.textContent).toBe("Shop");
    expect(container.querySelector("pre code")?.textContent).toBe("replicas: 1\n");
    expect(container.querySelectorAll("a, img, script, b")).toHaveLength(0);
    expect(container.querySelector(".md-link")?.getAttribute("title")).toBe("https://docs.example");
    expect(container.textContent).toContain("[logo]");
    expect(container.textContent).toContain("<script>");
  });
});
