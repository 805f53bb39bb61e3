import { describe, expect, it } from "vitest";
import { OutputPump } from "./outputPump";

// A screen whose writes are recorded and taken when the test says so.
function fakeScreen() {
  const writes: { data: string; done: () => void }[] = [];
  const write = (data: string, done: () => void) => void writes.push({ data, done });
  const shown = () => writes.map((w) => w.data).join("");
  return { writes, write, shown };
}

describe("OutputPump", () => {
  it("writes at once while the screen keeps up, then joins what arrives while it is full", () => {
    const screen = fakeScreen();
    const pump = new OutputPump(screen.write, 4, 4);
    pump.push("abcd");
    expect(screen.writes.map((w) => w.data)).toEqual(["abcd"]);
    for (const text of ["e", "f", "g", "h", "i"]) pump.push(text);
    expect(screen.writes).toHaveLength(1);
    screen.writes[0].done();
    expect(screen.writes.map((w) => w.data)).toEqual(["abcd", "efgh"]);
    screen.writes[1].done();
    expect(screen.writes.map((w) => w.data)).toEqual(["abcd", "efgh", "i"]);
  });

  it("cuts a long text into pieces between characters, in order", () => {
    const screen = fakeScreen();
    const pump = new OutputPump(screen.write, 4, 100);
    pump.push("abc😀def😀");
    expect(screen.writes.map((w) => w.data)).toEqual(["abc", "😀de", "f😀"]);
    expect(screen.shown()).toBe("abc😀def😀");
  });

  it("holds output back until the screen catches up, and keeps the order", () => {
    const screen = fakeScreen();
    const pump = new OutputPump(screen.write, 16, 16);
    const sent: string[] = [];
    for (let i = 0; i < 100; i++) {
      sent.push(`${i},`);
      pump.push(`${i},`);
    }
    let taken = 0;
    while (taken < screen.writes.length) {
      const inScreen = screen.writes.slice(taken).reduce((n, w) => n + w.data.length, 0);
      expect(inScreen).toBeLessThan(16 + 16); // under the mark, plus at most one piece
      screen.writes[taken++].done();
    }
    expect(screen.shown()).toBe(sent.join(""));
    expect(screen.writes.length).toBeLessThan(30);
  });

  it("drops what waits once cleared; late callbacks change nothing", () => {
    const screen = fakeScreen();
    const pump = new OutputPump(screen.write, 4, 4);
    pump.push("old1");
    pump.push("old2");
    pump.clear();
    screen.writes[0].done();
    expect(screen.writes.map((w) => w.data)).toEqual(["old1"]);
    pump.push("new");
    expect(screen.writes.map((w) => w.data)).toEqual(["old1", "new"]);
  });
});
