import { describe, expect, it } from "vitest";
import { Bridge, Channel, errorText, type ShellObject } from "./core";

// A shell object that records calls and lets the test fire its signals.
function fakeShell() {
  const handlers = {
    replied: [] as ((id: number, ok: boolean, json: string) => void)[],
    channelMessage: [] as ((id: number, json: string) => void)[],
    appEvent: [] as ((name: string, json: string) => void)[],
  };
  const calls: { key: string; payload: string; id: number }[] = [];
  const shell: ShellObject = {
    call: (key, payload, id) => calls.push({ key, payload, id }),
    replied: { connect: (h) => handlers.replied.push(h) },
    channelMessage: { connect: (h) => handlers.channelMessage.push(h) },
    appEvent: { connect: (h) => handlers.appEvent.push(h) },
  };
  return {
    shell,
    calls,
    reply: (id: number, ok: boolean, json: string) => handlers.replied.forEach((h) => h(id, ok, json)),
    message: (id: number, json: string) => handlers.channelMessage.forEach((h) => h(id, json)),
    event: (name: string, json: string) => handlers.appEvent.forEach((h) => h(name, json)),
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("Bridge calls", () => {
  it("settles each call by its own id with the parsed value or error", async () => {
    const fake = fakeShell();
    const bridge = new Bridge(Promise.resolve(fake.shell));
    const first = bridge.invoke("app_info");
    const second = bridge.invoke("clusters_remove", { id: "x" });
    const third = bridge.invoke("nope");
    await tick();
    expect(fake.calls.map((c) => [c.key, c.payload])).toEqual([
      ["app_info", "{}"],
      ["clusters_remove", '{"id":"x"}'],
      ["nope", "{}"],
    ]);
    const error = { code: "not_found", message: "Gone.", detail: null, hint: null };
    fake.reply(fake.calls[1].id, false, JSON.stringify(error));
    fake.reply(fake.calls[0].id, true, '{"version":"1.9.0","logDir":"/l"}');
    fake.reply(fake.calls[2].id, false, '"Command nope not allowed by ACL"');
    // A second reply for a settled call, or one for an id never used, changes nothing.
    fake.reply(fake.calls[0].id, false, '"late"');
    fake.reply(999, true, "null");
    await expect(first).resolves.toEqual({ version: "1.9.0", logDir: "/l" });
    await expect(second).rejects.toEqual(error);
    await expect(third).rejects.toBe("Command nope not allowed by ACL");
  });

  it("rejects every call when the page has no shell", async () => {
    const bridge = new Bridge(Promise.reject("This page is not connected to Velor."));
    await expect(bridge.invoke("app_info")).rejects.toBe("This page is not connected to Velor.");
  });

  it("rejects a reply that is not JSON instead of throwing in the signal handler", async () => {
    const fake = fakeShell();
    const bridge = new Bridge(Promise.resolve(fake.shell));
    const call = bridge.invoke("app_info");
    await tick();
    fake.reply(fake.calls[0].id, true, "{broken");
    await expect(call).rejects.toMatch(/unreadable reply/);
  });
});

describe("Channels and app events", () => {
  it("passes channels as __CHANNEL__:N and delivers only to the open channel it names", async () => {
    const fake = fakeShell();
    const bridge = new Bridge(Promise.resolve(fake.shell));
    const a: unknown[] = [];
    const b: unknown[] = [];
    const chA = new Channel(bridge, (m) => a.push(m));
    const chB = new Channel(bridge, (m) => b.push(m));
    void bridge.invoke("resource_watch", { clusterId: "c", onEvent: chA });
    await tick();
    expect(JSON.parse(fake.calls[0].payload)).toEqual({ clusterId: "c", onEvent: `__CHANNEL__:${chA.id}` });
    fake.message(chA.id, '{"seq":1}');
    fake.message(chB.id, '{"seq":7}');
    chA.close();
    fake.message(chA.id, '{"seq":2}');
    fake.message(12345, '{"seq":3}');
    expect(a).toEqual([{ seq: 1 }]);
    expect(b).toEqual([{ seq: 7 }]);
    expect(chA.id).not.toBe(chB.id);
  });

  it("delivers app events to their listeners until they stop listening", async () => {
    const fake = fakeShell();
    const bridge = new Bridge(Promise.resolve(fake.shell));
    await tick();
    const seen: unknown[] = [];
    const stop = bridge.listen("ask-velor-proposal", (p) => seen.push(p));
    bridge.listen("other", () => seen.push("wrong"));
    fake.event("ask-velor-proposal", '{"id":"p1"}');
    stop();
    fake.event("ask-velor-proposal", '{"id":"p2"}');
    expect(seen).toEqual([{ id: "p1" }]);
  });
});

describe("errorText", () => {
  it.each([
    [{ code: "io", message: "A file could not be read or written.", detail: null, hint: null }, "A file could not be read or written."],
    [{ code: "timeout", message: "No answer.", detail: "x", hint: "Try again." }, "No answer. Try again."],
    ["Command x not allowed by ACL", "Command x not allowed by ACL"],
    [new Error("boom"), "boom"],
  ])("shows %j as %s", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
