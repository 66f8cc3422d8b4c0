// Cuts a byte stream into LF-ended lines, whatever the chunking. A line
// longer than the limit is skipped up to its LF and reported with its first
// bytes, in bounded memory; bytes after the last LF at the end of the stream
// are reported the same way.

export type LineEvent =
  | { kind: "line"; text: string }
  | { kind: "tooLong"; bytes: number; head: string }
  | { kind: "unterminated"; bytes: number; head: string };

/** How many bytes of a skipped or cut-off line its event keeps. */
export const HEAD_BYTES = 200;

export class LineSplitter {
  private parts: Buffer[] = [];
  private held = 0;
  // Bytes of a line over the limit seen so far; -1 when not in one.
  private skipping = -1;
  // The first bytes (up to HEAD_BYTES) of the line being skipped.
  private head: Buffer[] = [];
  private headBytes = 0;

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
    const head = headOf(this.skipping >= 0 ? this.head : this.parts);
    this.reset();
    return bytes > 0 ? [{ kind: "unterminated", bytes, head }] : [];
  }

  private hold(rest: Buffer): void {
    if (rest.length === 0) return;
    if (this.skipping >= 0) {
      this.skip(rest);
      return;
    }
    if (this.held + rest.length > this.maxLineBytes) {
      this.startSkipping(rest);
      return;
    }
    // A copy: the stream may reuse the chunk's memory.
    this.parts.push(Buffer.from(rest));
    this.held += rest.length;
  }

  // From here to the next LF the line is only counted, and its first bytes kept.
  private startSkipping(rest: Buffer): void {
    const parts = this.parts;
    this.parts = [];
    this.held = 0;
    this.skipping = 0;
    for (const p of parts) this.skip(p);
    this.skip(rest);
  }

  private skip(bytes: Buffer): void {
    this.skipping += bytes.length;
    const room = HEAD_BYTES - this.headBytes;
    if (room <= 0 || bytes.length === 0) return;
    const kept = Buffer.from(bytes.subarray(0, room));
    this.head.push(kept);
    this.headBytes += kept.length;
  }

  private finish(tail: Buffer): LineEvent {
    if (this.skipping < 0 && this.held + tail.length > this.maxLineBytes) this.startSkipping(tail);
    else if (this.skipping >= 0) this.skip(tail);
    if (this.skipping >= 0) {
      const event: LineEvent = { kind: "tooLong", bytes: this.skipping, head: headOf(this.head) };
      this.reset();
      return event;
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
    this.head = [];
    this.headBytes = 0;
  }
}

/**
 * The first HEAD_BYTES bytes of `bytes` as text: a character that the cut
 * splits is left out whole, so the text is never longer than the bytes kept.
 */
export function headText(bytes: Buffer): string {
  return new TextDecoder("utf-8").decode(bytes.subarray(0, HEAD_BYTES), { stream: true });
}

// The first HEAD_BYTES bytes of `parts` as text.
function headOf(parts: Buffer[]): string {
  const out: Buffer[] = [];
  let left = HEAD_BYTES;
  for (const p of parts) {
    if (left <= 0) break;
    out.push(p.subarray(0, left));
    left -= Math.min(p.length, left);
  }
  return headText(Buffer.concat(out));
}
