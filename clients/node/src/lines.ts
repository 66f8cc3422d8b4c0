// Cuts a byte stream into LF-ended lines, whatever the chunking. A line
// longer than the limit is skipped up to its LF and reported, in bounded
// memory; bytes after the last LF at the end of the stream are reported too.

export type LineEvent =
  | { kind: "line"; text: string }
  | { kind: "tooLong"; bytes: number }
  | { kind: "unterminated"; bytes: number };

export class LineSplitter {
  private parts: Buffer[] = [];
  private held = 0;
  // Bytes of a line over the limit seen so far; -1 when not in one.
  private skipping = -1;

  constructor(private readonly maxLineBytes: number) {}

  /** Every complete line (or skipped long line) that `chunk` ends. */
  push(chunk: Buffer): LineEvent[] {
    const events: LineEvent[] = [];
    let start = 0;
    for (;;) {
      const lf = chunk.indexOf(0x0a, start);
      if (lf < 0) break;
      events.push(this.finish(chunk.subarray(start, lf)));
      start = lf + 1;
    }
    this.hold(chunk.subarray(start));
    return events;
  }

  /** At end of stream: what was left without an LF, if anything. */
  end(): LineEvent[] {
    const bytes = this.skipping >= 0 ? this.skipping : this.held;
    this.reset();
    return bytes > 0 ? [{ kind: "unterminated", bytes }] : [];
  }

  private hold(rest: Buffer): void {
    if (rest.length === 0) return;
    if (this.skipping >= 0) {
      this.skipping += rest.length;
      return;
    }
    if (this.held + rest.length > this.maxLineBytes) {
      this.skipping = this.held + rest.length;
      this.parts = [];
      this.held = 0;
      return;
    }
    // A copy: the stream may reuse the chunk's memory.
    this.parts.push(Buffer.from(rest));
    this.held += rest.length;
  }

  private finish(tail: Buffer): LineEvent {
    if (this.skipping >= 0) {
      const bytes = this.skipping + tail.length;
      this.reset();
      return { kind: "tooLong", bytes };
    }
    if (this.held + tail.length > this.maxLineBytes) {
      const bytes = this.held + tail.length;
      this.reset();
      return { kind: "tooLong", bytes };
    }
    const text =
      this.parts.length === 0
        ? tail.toString("utf8")
        : Buffer.concat([...this.parts, tail], this.held + tail.length).toString("utf8");
    this.reset();
    return { kind: "line", text };
  }

  private reset(): void {
    this.parts = [];
    this.held = 0;
    this.skipping = -1;
  }
}
