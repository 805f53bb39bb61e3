// Output on its way to the screen, with flow control: what arrives while the screen is busy is
// joined into a few large writes, and no more than a bounded amount waits in the screen's own
// parser at a time (its write callbacks say when it has caught up), so a flood of output is
// parsed in large pieces and the page keeps drawing frames meanwhile.
import { splitInput } from "./session";

/** Writes to the screen; `done` is called once the screen has taken the data. */
export type ScreenWrite = (data: string, done: () => void) => void;

export class OutputPump {
  private readonly write: ScreenWrite;
  private readonly pieceChars: number;
  private readonly highWater: number;
  private waiting: string[] = [];
  private inScreen = 0;
  private round = 0;

  constructor(write: ScreenWrite, pieceChars = 16384, highWater = 262144) {
    this.write = write;
    this.pieceChars = pieceChars;
    this.highWater = highWater;
  }

  push(data: string): void {
    if (data === "") return;
    this.waiting.push(data);
    this.pump();
  }

  /** Drops what waits; callbacks of writes already made change nothing any more. */
  clear(): void {
    this.waiting = [];
    this.inScreen = 0;
    this.round++;
  }

  private pump(): void {
    while (this.waiting.length > 0 && this.inScreen < this.highWater) {
      const piece = this.take();
      const round = this.round;
      this.inScreen += piece.length;
      this.write(piece, () => {
        if (round !== this.round) return;
        this.inScreen -= piece.length;
        this.pump();
      });
    }
  }

  // The waiting texts joined, up to one piece; a longer text is cut between characters.
  private take(): string {
    const first = this.waiting[0];
    if (first.length > this.pieceChars) {
      const [piece] = splitInput(first, this.pieceChars);
      this.waiting[0] = first.slice(piece.length);
      return piece;
    }
    let length = 0;
    let count = 0;
    while (count < this.waiting.length && length + this.waiting[count].length <= this.pieceChars) {
      length += this.waiting[count].length;
      count++;
    }
    return this.waiting.splice(0, count).join("");
  }
}
