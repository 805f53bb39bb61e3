// The preferences form's logic without React: reading and changing fields of the record by
// path, the checks of every field the form shows (in the backend's words, so a refusal reads
// the same whichever side finds it), and the field a refusal of the backend belongs to.
import type { NewsSource } from "../api/news";

/** The record as the backend hands it out; sections the form does not show pass through. */
export type Prefs = Record<string, unknown>;
export type Problems = Record<string, string>;

export interface CustomEnvironment {
  name: string;
  color: string;
  protection: "prod" | "test";
}

export function get(prefs: Prefs, path: string): unknown {
  let at: unknown = prefs;
  for (const key of path.split(".")) {
    if (at === null || typeof at !== "object") return undefined;
    at = (at as Record<string, unknown>)[key];
  }
  return at;
}

/** A copy of the record with one value replaced; the sections and lists on the way are copied. */
export function set(prefs: Prefs, path: string, value: unknown): Prefs {
  return setIn(prefs, path.split("."), value) as Prefs;
}

function setIn(at: unknown, keys: string[], value: unknown): unknown {
  const [key, ...rest] = keys;
  if (Array.isArray(at)) {
    const copy = [...at];
    copy[Number(key)] = rest.length === 0 ? value : setIn(copy[Number(key)], rest, value);
    return copy;
  }
  const base = at && typeof at === "object" ? (at as Record<string, unknown>) : {};
  return { ...base, [key]: rest.length === 0 ? value : setIn(base[key], rest, value) };
}

const bytes = (text: string) => new TextEncoder().encode(text).length;
const chars = (text: string) => [...text].length;
const idPattern = /^[A-Za-z0-9._-]{1,64}$/;
const builtInEnvironments = ["prod", "preprod", "test", "vyn"];

export const messages = {
  groupName: "This is not a valid group name.",
  environmentExists: "This environment exists already.",
  environmentTwice: "Two environments have the same name.",
  colour: "The colour must look like #1a2b3c.",
  environments: "At most 20 environments.",
  fontSize: "Font sizes are 9 to 24.",
  tabSize: "The tab size is 1 to 8.",
  rowHeight: "The row height is 28 to 64.",
  fontName: "A font name has letters, digits, space and '-' only.",
  timezone: "This is not a time zone name.",
  proxy: "The proxy must look like http://proxy.example.com:8080.",
  interval: "News are checked every 1, 6 or 24 hours.",
  newsCount: "At most 50 news sources.",
  newsId: "A news source id is not valid.",
  newsName: "News source names have 1 to 60 characters.",
  newsUrl: "A news source address must start with https:// (no user name).",
  components: "Components are words like ingress-nginx (at most 10).",
  protection: "An environment's protection cannot be changed.",
  startOnLogin: "Start on login could not be set.",
} as const;

export function groupNameOk(name: string): boolean {
  const n = chars(name);
  return n >= 1 && n <= 32 && /^[\p{Alphabetic}\p{Nd}\p{Nl}\p{No} ._-]+$/u.test(name);
}

export function fontNameOk(name: string): boolean {
  return bytes(name) <= 64 && name.trim() !== "" && /^[\p{L}\p{N} -]+$/u.test(name);
}

export function proxyOk(text: string): boolean {
  if (bytes(text) < 7 || bytes(text) > 256) return false;
  const scheme = text.startsWith("http://") ? "http://" : text.startsWith("https://") ? "https://" : null;
  if (!scheme) return false;
  const host = text.slice(scheme.length).replace(/\/+$/, "");
  return host !== "" && /^[A-Za-z0-9.:[\]-]+$/.test(host);
}

export function newsUrlOk(url: string): boolean {
  if (!url.startsWith("https://") || bytes(url) > 500 || /\s/u.test(url)) return false;
  const host = url.slice(8).split("/")[0];
  return host !== "" && !host.includes("@");
}

const num = (v: unknown) => (typeof v === "number" ? v : NaN);
const within = (v: unknown, lo: number, hi: number) => Number.isInteger(num(v)) && num(v) >= lo && num(v) <= hi;

/** Every problem of the fields the form shows, by field path. */
export function problemsOf(prefs: Prefs): Problems {
  const out: Problems = {};
  const environments = (get(prefs, "environments") as CustomEnvironment[] | undefined) ?? [];
  if (environments.length > 20) out.environments = messages.environments;
  const seen = new Set<string>();
  environments.forEach((e, i) => {
    const lower = e.name.toLowerCase();
    if (!groupNameOk(e.name)) out[`environments.${i}.name`] = messages.groupName;
    else if (builtInEnvironments.includes(lower)) out[`environments.${i}.name`] = messages.environmentExists;
    else if (seen.has(e.name.replace(/[A-Z]/g, (c) => c.toLowerCase()))) out[`environments.${i}.name`] = messages.environmentTwice;
    seen.add(e.name.replace(/[A-Z]/g, (c) => c.toLowerCase()));
    if (!/^#[0-9a-fA-F]{6}$/.test(e.color)) out[`environments.${i}.color`] = messages.colour;
  });
  if (!within(get(prefs, "editor.fontSize"), 9, 24)) out["editor.fontSize"] = messages.fontSize;
  if (!within(get(prefs, "terminal.fontSize"), 9, 24)) out["terminal.fontSize"] = messages.fontSize;
  if (!within(get(prefs, "editor.tabSize"), 1, 8)) out["editor.tabSize"] = messages.tabSize;
  if (!within(get(prefs, "tables.rowHeight"), 28, 64)) out["tables.rowHeight"] = messages.rowHeight;
  for (const path of ["editor.fontFamily", "terminal.fontFamily"]) {
    const font = get(prefs, path);
    if (typeof font === "string" && !fontNameOk(font)) out[path] = messages.fontName;
  }
  const timezone = get(prefs, "app.timezone");
  if (typeof timezone === "string" && !/^[A-Za-z0-9+/_-]{1,64}$/.test(timezone)) out["app.timezone"] = messages.timezone;
  const proxy = get(prefs, "proxy.httpProxy");
  if (typeof proxy === "string" && !proxyOk(proxy)) out["proxy.httpProxy"] = messages.proxy;
  const interval = get(prefs, "news.intervalMinutes");
  if (![60, 360, 1440].includes(num(interval))) out["news.intervalMinutes"] = messages.interval;
  const custom = (get(prefs, "news.custom") as NewsSource[] | undefined) ?? [];
  if (custom.length > 50) out["news.custom"] = messages.newsCount;
  const ids = new Set<string>();
  custom.forEach((s, i) => {
    if (!idPattern.test(s.id) || ids.has(s.id)) out[`news.custom.${i}.id`] = messages.newsId;
    ids.add(s.id);
    if (s.name.trim() === "" || chars(s.name) > 60) out[`news.custom.${i}.name`] = messages.newsName;
    if (!newsUrlOk(s.url)) out[`news.custom.${i}.url`] = messages.newsUrl;
    if (s.components.length > 10 || !s.components.every((c) => idPattern.test(c))) out[`news.custom.${i}.components`] = messages.components;
  });
  return out;
}

/** The field a refusal of the backend belongs to, found by its message (and its detail, which
 * names the entry); null when it belongs to no field the form shows. */
export function fieldOfRefusal(prefs: Prefs, message: string, detail: string | null): string | null {
  const own = Object.entries(problemsOf(prefs)).find(([, m]) => m === message);
  if (own) return own[0];
  if (message === messages.protection) {
    const environments = (get(prefs, "environments") as CustomEnvironment[] | undefined) ?? [];
    const i = environments.findIndex((e) => e.name.toLowerCase() === (detail ?? "").toLowerCase());
    return i >= 0 ? `environments.${i}.protection` : "environments";
  }
  if (message === messages.startOnLogin) return "app.startOnLogin";
  if (message === messages.proxy) return "proxy.httpProxy";
  return null;
}

/** The form's tab of a field path. */
export function sectionOf(path: string): Section {
  if (path.startsWith("environments")) return "environments";
  if (path.startsWith("proxy") || path === "app.startOnLogin") return "network";
  if (path.startsWith("terminal")) return "terminal";
  if (path.startsWith("externalTools") || path.startsWith("privateAi")) return "assistant";
  if (path.startsWith("news")) return "news";
  return "appearance";
}

export type Section = "appearance" | "environments" | "network" | "terminal" | "assistant" | "news";

/** A text field's value for the record: an empty field means none. */
export const optionalText = (text: string): string | null => (text.trim() === "" ? null : text);
