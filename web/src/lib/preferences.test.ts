import { describe, expect, it } from "vitest";
import { fieldOfRefusal, get, messages, problemsOf, proxyOk, sectionOf, set } from "./preferences";

// The record as preferences_get gives the defaults (sections the form does not show included).
const defaults = () => ({
  theme: "dark",
  rail: { groupOrder: [] },
  terminal: { defaultProfile: null, copyOnSelect: false, theme: "match", fontSize: 13, fontFamily: null },
  environments: [] as { name: string; color: string; protection: string }[],
  app: { colorizedClusters: true, startOnLogin: false, timezone: null },
  proxy: { httpProxy: null },
  kubernetes: { synced: [] },
  editor: { lineNumbers: true, tabSize: 2, fontSize: 12, fontFamily: null },
  tables: { rowHeight: 46 },
  externalTools: { askVelor: false, models: [], defaultModel: null, askPanelPinned: false },
  privateAi: { enabled: false, proxyUrl: null, authMode: "oauth" },
  news: { custom: [], disabled: [], intervalMinutes: 60 },
  migrated: false,
});

describe("the preferences form", () => {
  it("changes one value by path and keeps every other section as it was", () => {
    const before = defaults();
    const after = set(before, "editor.fontSize", 14);
    expect(get(after, "editor.fontSize")).toBe(14);
    expect(after.rail).toBe(before.rail);
    expect(before.editor.fontSize).toBe(12);
    const listed = set(set(before, "environments", [{ name: "Lab", color: "#000000", protection: "test" }]), "environments.0.name", "Lab 2");
    expect(get(listed, "environments")).toEqual([{ name: "Lab 2", color: "#000000", protection: "test" }]);
  });

  it("finds nothing wrong with the defaults", () => {
    expect(problemsOf(defaults())).toEqual({});
  });

  it.each([
    ["editor.fontSize", 8, messages.fontSize],
    ["terminal.fontSize", 25, messages.fontSize],
    ["editor.tabSize", 0, messages.tabSize],
    ["tables.rowHeight", 65, messages.rowHeight],
    ["editor.fontFamily", "Fira_Code", messages.fontName],
    ["app.timezone", "Europe/Paris zone", messages.timezone],
    ["proxy.httpProxy", "http://user:pw@proxy:8080", messages.proxy],
    ["news.intervalMinutes", 90, messages.interval],
  ])("puts the message of %s beside it", (path, value, message) => {
    expect(problemsOf(set(defaults(), path, value))).toEqual({ [path]: message });
  });

  it.each([
    [{ name: "PROD", color: "#112233", protection: "prod" }, { "environments.1.name": messages.environmentExists }],
    [{ name: "lab", color: "#112233", protection: "prod" }, { "environments.1.name": messages.environmentTwice }],
    [{ name: "Stage*", color: "#112233", protection: "prod" }, { "environments.1.name": messages.groupName }],
    [{ name: "Staging", color: "red", protection: "prod" }, { "environments.1.color": messages.colour }],
    [{ name: "Ünternehmen 2", color: "#AABBCC", protection: "prod" }, {}],
  ])("checks environments %#", (second, problems) => {
    const prefs = set(defaults(), "environments", [{ name: "Lab", color: "#112233", protection: "test" }, second]);
    expect(problemsOf(prefs)).toEqual(problems);
  });

  it.each([
    [{ id: "my feed", name: "Mine", url: "https://example.org/feed", general: true, components: [] }, "id", messages.newsId],
    [{ id: "mine", name: "  ", url: "https://example.org/feed", general: true, components: [] }, "name", messages.newsName],
    [{ id: "mine", name: "Mine", url: "http://example.org/feed", general: true, components: [] }, "url", messages.newsUrl],
    [{ id: "mine", name: "Mine", url: "https://me@example.org/feed", general: true, components: [] }, "url", messages.newsUrl],
    [{ id: "mine", name: "Mine", url: "https://example.org/feed", general: false, components: ["ingress nginx"] }, "components", messages.components],
  ])("checks a custom news source %#", (source, key, message) => {
    expect(problemsOf(set(defaults(), "news.custom", [source]))).toEqual({ [`news.custom.0.${key}`]: message });
  });

  it.each([
    ["http://proxy.example.com:8080", true],
    ["https://10.0.0.1:3128//", true],
    ["http://[::1]:8080", true],
    ["HTTP://proxy:8080", false],
    ["socks5://proxy:1080", false],
    ["http://proxy:8080/path", false],
    ["http://", false],
    [`http://${"a".repeat(249)}`, true],
    [`http://${"a".repeat(250)}`, false],
  ])("takes %s as a proxy: %s", (address, ok) => {
    expect(proxyOk(address)).toBe(ok);
  });

  it("puts a refusal of the backend beside its field", () => {
    const prefs = set(defaults(), "environments", [{ name: "Lab", color: "#112233", protection: "prod" }]);
    expect(fieldOfRefusal(prefs, messages.protection, "lab")).toBe("environments.0.protection");
    expect(fieldOfRefusal(prefs, messages.startOnLogin, null)).toBe("app.startOnLogin");
    expect(fieldOfRefusal(set(prefs, "tables.rowHeight", 10), messages.rowHeight, null)).toBe("tables.rowHeight");
    expect(fieldOfRefusal(prefs, "A file could not be read or written.", "disk full")).toBeNull();
    expect(sectionOf("environments.0.protection")).toBe("environments");
    expect(sectionOf("proxy.httpProxy")).toBe("network");
    expect(sectionOf("news.custom.0.url")).toBe("news");
  });
});
