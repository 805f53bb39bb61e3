import { describe, expect, it } from "vitest";
import { age, bytes, lineDiff, podSummary, waitSeconds } from "./format";

describe("format", () => {
  it("reads the throttle's wait", () => {
    expect(waitSeconds("Too many tries. Wait 30 seconds.")).toBe(30);
    expect(waitSeconds("Wrong user name, password or code.")).toBeNull();
  });

  it.each([
    [5_000, "5s"],
    [300_000, "5m"],
    [7_200_000, "2h"],
    [3 * 86_400_000, "3d"],
  ])("an object made %i ms ago is %s old", (ms, text) => {
    const now = Date.parse("2026-01-10T00:00:00Z");
    expect(age(new Date(now - ms).toISOString(), now)).toBe(text);
  });

  it("writes sizes in binary units", () => {
    expect(bytes(512)).toBe("512 B");
    expect(bytes(1536)).toBe("1.5 KiB");
    expect(bytes(null)).toBe("—");
  });

  it("sums a pod's containers", () => {
    const pod = {
      metadata: { uid: "u", name: "p" },
      spec: { containers: [{}, {}] },
      status: {
        phase: "Running",
        containerStatuses: [
          { ready: true, restartCount: 2, state: { running: {} } },
          { ready: false, restartCount: 1, state: { waiting: { reason: "CrashLoopBackOff" } } },
        ],
      },
    };
    expect(podSummary(pod)).toEqual({ ready: "1/2", restarts: 3, status: "CrashLoopBackOff" });
  });

  it("diffs lines with the common ones kept", () => {
    expect(lineDiff("a\nb\nc", "a\nx\nc")).toEqual([
      { op: " ", line: "a" },
      { op: "-", line: "b" },
      { op: "+", line: "x" },
      { op: " ", line: "c" },
    ]);
    expect(lineDiff("", "a").filter((d) => d.op === "+")).toEqual([{ op: "+", line: "a" }]);
  });
});
