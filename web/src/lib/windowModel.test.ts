import { describe, expect, it } from "vitest";
import type { KubeObject, RowsPage, WindowEvent } from "../api/commands";
import { fetchAllRows, needsSlice, sliceFor, WindowModel } from "./windowModel";

const pod = (uid: string, rv = "1"): KubeObject => ({ metadata: { uid, name: uid, resourceVersion: rv } });

function view(seq: number, fields: Partial<Extract<WindowEvent, { type: "view" }>>): WindowEvent {
  return {
    seq,
    type: "view",
    total: 0,
    attention: 0,
    chips: [0, 0, 0, 0, 0],
    invalid: false,
    capped: null,
    offset: 0,
    uids: [],
    kept: [],
    objects: [],
    ...fields,
  };
}

function harness() {
  const acks: number[] = [];
  const model = new WindowModel({ ack: async (s) => acks.push(s), idle: async () => null });
  return { model, acks };
}

describe("WindowModel", () => {
  it("maps rows of the whole view onto the slice it holds", () => {
    const { model, acks } = harness();
    model.apply(view(1, { total: 1000, offset: 100, uids: ["a", "b"], objects: [pod("a"), pod("b")] }));
    expect(model.rowAt(100)?.metadata.uid).toBe("a");
    expect(model.rowAt(101)?.metadata.uid).toBe("b");
    expect(model.rowAt(99)).toBeUndefined();
    expect(model.rowAt(102)).toBeUndefined();
    expect(acks).toEqual([1]);
  });

  it("keeps an object the backend does not send again while it stays in the slice", () => {
    const { model } = harness();
    model.apply(view(1, { total: 2, uids: ["a", "b"], objects: [pod("a"), pod("b")] }));
    // Same slice shifted: only the new object comes along.
    model.apply(view(2, { total: 3, uids: ["b", "c"], objects: [pod("c")] }));
    expect(model.rowAt(0)?.metadata.uid).toBe("b");
    expect(model.rowAt(1)?.metadata.uid).toBe("c");
    // "a" left the slice: the backend sends it again if it comes back, so it is dropped.
    expect(model.object("a")).toBeUndefined();
  });

  it("keeps the objects of kept uids outside the slice", () => {
    const { model } = harness();
    model.apply(view(1, { total: 500, uids: ["a"], kept: ["k"], objects: [pod("a"), pod("k")] }));
    model.apply(view(2, { total: 500, offset: 200, uids: ["z"], kept: ["k"], objects: [pod("z")] }));
    expect(model.object("k")?.metadata.uid).toBe("k");
  });

  it("counts an error event, keeps the rows and acknowledges it", () => {
    const { model, acks } = harness();
    model.apply(view(1, { total: 1, uids: ["a"], objects: [pod("a")], chips: [7, 1, 0, 0, 0] }));
    model.apply({ seq: 2, type: "error", error: { code: "network", message: "lost", detail: null, hint: "retry" } });
    model.apply(view(2, { total: 0 }));
    expect(model.rowAt(0)?.metadata.uid).toBe("a");
    expect(model.chips[0]).toBe(7);
    expect(model.error?.hint).toBe("retry");
    expect(acks).toEqual([1, 2]);
  });
});

describe("window slices", () => {
  it.each([
    // first, visible -> offset, limit
    [0, 30, 0, 90],
    [1000, 30, 970, 90],
    [10, 30, 0, 90],
    [5000, 200, 4950, 300],
  ])("rows %i..+%i ask for offset %i limit %i", (first, visible, offset, limit) => {
    expect(sliceFor(first, visible)).toEqual({ offset, limit });
  });

  it("asks again only when rows on screen leave the held slice", () => {
    const held = sliceFor(1000, 30);
    expect(needsSlice(held, 1000, 30)).toBe(false);
    expect(needsSlice(held, 970, 30)).toBe(false);
    expect(needsSlice(held, 969, 30)).toBe(true);
    expect(needsSlice(held, 1031, 30)).toBe(true);
  });
});

describe("fetchAllRows", () => {
  it("pages through one snapshot until next reaches total", async () => {
    const calls: [number, number][] = [];
    const all = Array.from({ length: 4500 }, (_, i) => pod(`p${i}`));
    const page = async (offset: number, limit: number): Promise<RowsPage> => {
      calls.push([offset, limit]);
      const next = Math.min(all.length, offset + Math.min(limit, 2000));
      return { total: all.length, next, objects: all.slice(offset, next) };
    };
    const progress: number[] = [];
    const got = await fetchAllRows(page, (done) => progress.push(done));
    expect(got).toHaveLength(4500);
    expect(calls).toEqual([
      [0, 2000],
      [2000, 2000],
      [4000, 2000],
    ]);
    expect(progress).toEqual([2000, 4000, 4500]);
  });

  it("stops on an empty view and on a page that does not advance", async () => {
    expect(await fetchAllRows(async () => ({ total: 0, next: 0, objects: [] }))).toEqual([]);
    let calls = 0;
    const stuck = async (): Promise<RowsPage> => {
      calls++;
      return { total: 10, next: 0, objects: [] };
    };
    await fetchAllRows(stuck);
    expect(calls).toBe(1);
  });
});
