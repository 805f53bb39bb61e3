import { describe, expect, it } from "vitest";
import type { KubeObject, ListEvent } from "../api/commands";
import { LiveList } from "./liveList";

const pod = (uid: string, name = uid): KubeObject => ({ metadata: { uid, name } });

function harness() {
  const acks: number[] = [];
  const idles: boolean[] = [];
  let draws = 0;
  const list = new LiveList(
    {
      ack: async (seq) => acks.push(seq),
      idle: async (idle) => idles.push(idle),
    },
    () => draws++,
  );
  return { list, acks, idles, draws: () => draws };
}

describe("LiveList", () => {
  it("acknowledges every applied event by its sequence number, chunks included", () => {
    const { list, acks } = harness();
    const events: ListEvent[] = [
      { seq: 1, type: "resetBegin" },
      { seq: 2, type: "resetChunk", items: [pod("a"), pod("b")] },
      { seq: 3, type: "resetChunk", items: [pod("c")] },
      { seq: 4, type: "resetEnd" },
      { seq: 5, type: "batch", upserts: [pod("d")], deletes: ["a"] },
    ];
    events.forEach((e) => list.apply(e));
    expect(acks).toEqual([1, 2, 3, 4, 5]);
    expect(list.items().map((o) => o.metadata.uid).sort()).toEqual(["b", "c", "d"]);
  });

  it("shows the old list until a chunked reset is complete, then replaces it whole", () => {
    const { list, draws } = harness();
    list.apply({ seq: 1, type: "reset", items: [pod("old")] });
    list.apply({ seq: 2, type: "resetBegin" });
    list.apply({ seq: 3, type: "resetChunk", items: [pod("new")] });
    expect(list.items().map((o) => o.metadata.uid)).toEqual(["old"]);
    const before = draws();
    list.apply({ seq: 4, type: "resetEnd" });
    expect(list.items().map((o) => o.metadata.uid)).toEqual(["new"]);
    expect(draws()).toBe(before + 1);
    expect(list.phase).toBe("ready");
  });

  it("ignores an event it has already applied and keeps the list on an error event", () => {
    const { list, acks } = harness();
    list.apply({ seq: 1, type: "reset", items: [pod("a")] });
    list.apply({ seq: 1, type: "reset", items: [] });
    list.apply({ seq: 2, type: "error", error: { code: "network", message: "gone", detail: null, hint: null } });
    expect(list.size).toBe(1);
    expect(list.error?.message).toBe("gone");
    expect(acks).toEqual([1, 2]);
    // The next reset clears the error.
    list.apply({ seq: 3, type: "reset", items: [] });
    expect(list.error).toBeNull();
  });

  it("an upsert replaces the object with its uid; an empty reset empties the list", () => {
    const { list } = harness();
    list.apply({ seq: 1, type: "reset", items: [pod("a", "first")] });
    list.apply({ seq: 2, type: "batch", upserts: [pod("a", "second")], deletes: [] });
    expect(list.get("a")?.metadata.name).toBe("second");
    list.apply({ seq: 3, type: "reset", items: [] });
    expect(list.size).toBe(0);
  });

  it("tells the backend of hiding and showing once per change", () => {
    const { list, idles } = harness();
    list.setHidden(false);
    list.setHidden(true);
    list.setHidden(true);
    list.setHidden(false);
    expect(idles).toEqual([true, false]);
  });

  it("reports a failed acknowledgement instead of dropping it", async () => {
    const reported: unknown[] = [];
    const list = new LiveList(
      { ack: () => Promise.reject("no"), idle: async () => null },
      () => {},
      (e) => reported.push(e),
    );
    list.apply({ seq: 1, type: "reset", items: [] });
    await new Promise((r) => setTimeout(r, 0));
    expect(reported).toEqual(["no"]);
  });
});
