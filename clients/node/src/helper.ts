// VeskDetect runs the helper as a child process and turns its output into
// typed events: it splits and checks lines, answers polls, restarts a helper
// that died with capped exponential backoff, and gives up on one that keeps
// failing at start. Nothing the child writes makes it throw.
//
// One VeskDetect runs at most one child at a time. All work happens on the
// Node event loop; no method blocks.

import { spawn, type ChildProcess } from "node:child_process";

import { resolveBinary, BINARY_ENV } from "./binary";
import { TypedEmitter } from "./emitter";
import { LineSplitter } from "./lines";
import {
  parseLine,
  POLL_LINE,
  type ErrorMessage,
  type HelloMessage,
  type SnapshotMessage,
} from "./messages";

export interface VeskDetectOptions {
  /** The helper to run. Default: $VESK_DETECT_BINARY, else the one shipped in this package. */
  binary?: string;
  /** Arguments for the binary (none for the helper itself). */
  args?: string[];
  /** The child's environment. Default: this process's. */
  env?: NodeJS.ProcessEnv;
  /** Restart a helper that ended without close(). Default true. */
  restart?: boolean;
  /** The first restart's delay; each further one doubles it. Default 500 ms. */
  initialDelayMs?: number;
  /** The longest delay between restarts. Default 30 s. */
  maxDelayMs?: number;
  /** A helper that ran this long starts the backoff afresh when it ends. Default 30 s. */
  stableAfterMs?: number;
  /** Give up after this many runs in a row that ended before their first snapshot. Default 5. */
  maxStartFailures?: number;
  /** close() kills the helper when it has not exited this long after its input ended. Default 5 s. */
  closeTimeoutMs?: number;
  /** Longer output lines are skipped and reported. Default 1 MiB. */
  maxLineBytes?: number;
  /** Snapshots each async iterator keeps for a slow reader; older ones are dropped. Default 64. */
  iteratorBuffer?: number;
}

export interface ExitInfo {
  pid: number | undefined;
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Set when the binary could not be started at all. */
  spawnError?: string;
  /** True when close() asked for it. */
  expected: boolean;
}

export interface RestartInfo {
  /** 1 for the first restart after a helper that ran well. */
  attempt: number;
  delayMs: number;
  reason: string;
}

export interface BadLineInfo {
  reason: string;
  /** The start of the line (at most 200 characters). */
  line: string;
}

export interface VeskDetectEvents {
  hello: (hello: HelloMessage) => void;
  snapshot: (snapshot: SnapshotMessage) => void;
  /** An error line of the helper. Having no listener is fine. */
  error: (error: ErrorMessage) => void;
  /** A line that is not a valid message of protocol 1. */
  badLine: (info: BadLineInfo) => void;
  /** Text on the helper's standard error (normally none). */
  stderr: (text: string) => void;
  exit: (info: ExitInfo) => void;
  restart: (info: RestartInfo) => void;
  /** No more restarts: the helper kept failing at start, cannot be found, or speaks another protocol. */
  giveUp: (info: { reason: string }) => void;
}

export type VeskDetectState = "idle" | "running" | "waiting" | "closing" | "closed" | "stopped";

interface Run {
  child: ChildProcess;
  startedAt: number;
  splitter: LineSplitter;
  hello?: HelloMessage;
  sawSnapshot: boolean;
  ended: Promise<ExitInfo>;
  end: (info: ExitInfo) => void;
  over: boolean;
}

interface PendingPoll {
  resolve: (snapshot: SnapshotMessage) => void;
  reject: (error: Error) => void;
  // The request reached the current child's pipe.
  sent: boolean;
}

interface Reader {
  queue: SnapshotMessage[];
  wake: (() => void) | undefined;
}

export const PROTOCOL = 1;

function describeExit(info: ExitInfo): string {
  if (info.spawnError) return `could not start: ${info.spawnError}`;
  if (info.signal) return `killed by ${info.signal}`;
  return `exited with status ${info.code}`;
}

export class VeskDetect extends TypedEmitter<VeskDetectEvents> {
  private readonly options: Required<Omit<VeskDetectOptions, "binary" | "env">> &
    Pick<VeskDetectOptions, "binary" | "env">;
  private stateValue: VeskDetectState = "idle";
  private run: Run | undefined;
  private latestValue: SnapshotMessage | undefined;
  private helloValue: HelloMessage | undefined;
  private lastErrorValue: ErrorMessage | undefined;
  private attempt = 0;
  private startFailures = 0;
  private restartTimer: NodeJS.Timeout | undefined;
  private polls: PendingPoll[] = [];
  private readers = new Set<Reader>();
  private started: Promise<HelloMessage> | undefined;
  private startedSettle: { resolve: (h: HelloMessage) => void; reject: (e: Error) => void } | undefined;
  private closing: Promise<ExitInfo> | undefined;

  constructor(options: VeskDetectOptions = {}) {
    super();
    this.options = {
      args: [],
      restart: true,
      initialDelayMs: 500,
      maxDelayMs: 30_000,
      stableAfterMs: 30_000,
      maxStartFailures: 5,
      closeTimeoutMs: 5_000,
      maxLineBytes: 1 << 20,
      iteratorBuffer: 64,
      ...options,
    };
  }

  get state(): VeskDetectState {
    return this.stateValue;
  }
  /** The last snapshot of the running helper; undefined before the first and after the helper ended. */
  get latest(): SnapshotMessage | undefined {
    return this.latestValue;
  }
  /** The hello line of the running helper (or of the last one). */
  get hello(): HelloMessage | undefined {
    return this.helloValue;
  }
  /** The last error line. */
  get lastError(): ErrorMessage | undefined {
    return this.lastErrorValue;
  }
  /** The running helper's process id. */
  get pid(): number | undefined {
    return this.run?.child.pid;
  }

  /**
   * Starts the helper. Resolves with its hello line; rejects when the client
   * gives up or is closed before any hello. Calling it again returns the same
   * promise. Not awaiting it is safe.
   */
  start(): Promise<HelloMessage> {
    if (this.started) return this.started;
    this.started = new Promise<HelloMessage>((resolve, reject) => {
      this.startedSettle = { resolve, reject };
    });
    this.started.catch(() => {});
    this.spawnChild();
    return this.started;
  }

  /**
   * Asks for a snapshot. Resolves with a snapshot read after the request
   * reached the helper's input; each poll gets a snapshot of its own, in
   * order. It may be a tick or change snapshot that was on its way: the
   * protocol cannot tell them apart. A request that a dying helper did not
   * answer is written again to the restarted one. Rejects once the client is
   * closed or stopped.
   */
  poll(): Promise<SnapshotMessage> {
    if (this.stateValue === "closed" || this.stateValue === "stopped" || this.stateValue === "closing")
      return Promise.reject(new Error(`vesk-detect is ${this.stateValue}`));
    return new Promise<SnapshotMessage>((resolve, reject) => {
      const entry: PendingPoll = { resolve, reject, sent: false };
      this.polls.push(entry);
      if (this.run && !this.run.over) this.writePoll(this.run, entry);
    });
  }

  /** Every snapshot from now on, until the client is closed or stops. */
  snapshots(): AsyncIterableIterator<SnapshotMessage> {
    const reader: Reader = { queue: [], wake: undefined };
    if (!this.finished()) this.readers.add(reader);
    const next = async (): Promise<IteratorResult<SnapshotMessage>> => {
      for (;;) {
        const value = reader.queue.shift();
        if (value) return { value, done: false };
        if (!this.readers.has(reader)) return { value: undefined, done: true };
        await new Promise<void>((wake) => (reader.wake = wake));
      }
    };
    const iterator: AsyncIterableIterator<SnapshotMessage> = {
      next,
      return: async () => {
        this.dropReader(reader);
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]: () => iterator,
    };
    return iterator;
  }

  [Symbol.asyncIterator](): AsyncIterableIterator<SnapshotMessage> {
    return this.snapshots();
  }

  /**
   * Ends the helper's input, so that it exits, and stops restarting. Resolves
   * with how it ended; a helper still running after closeTimeoutMs is killed.
   */
  close(): Promise<ExitInfo> {
    if (this.closing) return this.closing;
    const run = this.run;
    this.clearRestart();
    if (!run || this.finished()) {
      this.finish("closed", "closed");
      this.closing = Promise.resolve({ pid: undefined, code: null, signal: null, expected: true });
      return this.closing;
    }
    this.stateValue = "closing";
    run.child.stdin?.end();
    const killer = setTimeout(() => run.child.kill("SIGKILL"), this.options.closeTimeoutMs);
    this.closing = run.ended.then((info) => {
      clearTimeout(killer);
      this.finish("closed", "closed");
      return info;
    });
    return this.closing;
  }

  private finished(): boolean {
    return this.stateValue === "closed" || this.stateValue === "stopped";
  }

  private spawnChild(): void {
    this.restartTimer = undefined;
    const env = this.options.env ?? process.env;
    const binary = resolveBinary(this.options.binary, env);
    if (!binary) {
      this.giveUp(
        `no helper binary: pass "binary", set ${BINARY_ENV}, or install a package that carries one for ${process.platform}-${process.arch}`,
      );
      return;
    }
    let child: ChildProcess;
    try {
      child = spawn(binary, this.options.args, { stdio: ["pipe", "pipe", "pipe"], env, windowsHide: true });
    } catch (e) {
      this.runEnded(undefined, { pid: undefined, code: null, signal: null, spawnError: String(e), expected: false });
      return;
    }
    let end!: (info: ExitInfo) => void;
    const ended = new Promise<ExitInfo>((resolve) => (end = resolve));
    const run: Run = {
      child,
      startedAt: Date.now(),
      splitter: new LineSplitter(this.options.maxLineBytes),
      sawSnapshot: false,
      ended,
      end,
      over: false,
    };
    this.run = run;
    this.stateValue = "running";
    child.stdin?.on("error", () => {}); // EPIPE once the child is gone: its exit tells.
    child.stdout?.on("data", (chunk: Buffer) => {
      for (const event of run.splitter.push(chunk)) {
        if (event.kind === "line") this.handleLine(run, event.text);
        else this.badLine(`a line of ${event.bytes} bytes, longer than ${this.options.maxLineBytes}`, "");
      }
    });
    child.stdout?.on("end", () => {
      for (const event of run.splitter.end())
        if (event.kind !== "line") this.badLine(`output ended inside a line (${event.bytes} bytes without a line feed)`, "");
    });
    child.stderr?.setEncoding("utf8");
    child.stderr?.on("data", (text: string) => this.emit("stderr", text));
    child.on("error", (e) => {
      if (child.pid === undefined)
        this.runEnded(run, { pid: undefined, code: null, signal: null, spawnError: e.message, expected: false });
    });
    child.on("close", (code, signal) => {
      this.runEnded(run, { pid: child.pid, code, signal, expected: this.stateValue === "closing" });
    });
    for (const p of this.polls) this.writePoll(run, p);
  }

  private writePoll(run: Run, entry: PendingPoll): void {
    run.child.stdin?.write(POLL_LINE, (e) => {
      if (!e && this.run === run) entry.sent = true;
    });
  }

  private handleLine(run: Run, text: string): void {
    if (run.over) return;
    const parsed = parseLine(text);
    if (parsed.kind === "bad") return this.badLine(parsed.reason, text);
    if (parsed.kind === "unknown") return; // a later protocol addition
    const message = parsed.message;
    switch (message.type) {
      case "hello":
        return this.handleHello(run, message, text);
      case "snapshot":
        return this.handleSnapshot(run, message);
      case "error":
        this.lastErrorValue = message;
        return this.emit("error", message);
    }
  }

  private handleHello(run: Run, hello: HelloMessage, text: string): void {
    if (run.hello) return this.badLine("a second hello line", text);
    if (hello.protocol !== PROTOCOL) {
      this.giveUp(`the helper speaks protocol ${hello.protocol}; this client speaks ${PROTOCOL}`);
      run.child.kill("SIGKILL");
      return;
    }
    run.hello = hello;
    this.helloValue = hello;
    this.emit("hello", hello);
    this.startedSettle?.resolve(hello);
  }

  private handleSnapshot(run: Run, snapshot: SnapshotMessage): void {
    if (!run.sawSnapshot) {
      run.sawSnapshot = true;
      this.startFailures = 0;
    }
    this.latestValue = snapshot;
    const index = this.polls.findIndex((p) => p.sent);
    if (index >= 0) this.polls.splice(index, 1)[0]!.resolve(snapshot);
    this.emit("snapshot", snapshot);
    for (const reader of this.readers) {
      reader.queue.push(snapshot);
      if (reader.queue.length > this.options.iteratorBuffer) reader.queue.shift();
      this.wake(reader);
    }
  }

  private badLine(reason: string, line: string): void {
    this.emit("badLine", { reason, line: line.slice(0, 200) });
  }

  private runEnded(run: Run | undefined, info: ExitInfo): void {
    if (run) {
      if (run.over) return;
      run.over = true;
      run.end(info);
    }
    if (this.run !== run) return;
    this.run = undefined;
    this.latestValue = undefined;
    for (const p of this.polls) p.sent = false;
    this.emit("exit", info);
    if (this.stateValue === "closing" || this.finished()) return;
    const reason = describeExit(info);
    if (!this.options.restart) return this.finish("stopped", `the helper ${reason}`);
    if (!run || !run.sawSnapshot) this.startFailures += 1;
    if (this.startFailures >= this.options.maxStartFailures)
      return this.giveUp(`the helper failed at start ${this.startFailures} times in a row (last: ${reason})`);
    if (run && Date.now() - run.startedAt >= this.options.stableAfterMs) this.attempt = 0;
    this.attempt += 1;
    const delayMs = Math.min(this.options.initialDelayMs * 2 ** (this.attempt - 1), this.options.maxDelayMs);
    this.stateValue = "waiting";
    this.emit("restart", { attempt: this.attempt, delayMs, reason });
    this.restartTimer = setTimeout(() => this.spawnChild(), delayMs);
  }

  private giveUp(reason: string): void {
    this.clearRestart();
    this.emit("giveUp", { reason });
    this.finish("stopped", reason);
  }

  private clearRestart(): void {
    if (this.restartTimer) clearTimeout(this.restartTimer);
    this.restartTimer = undefined;
  }

  // Settles everything that waits on the client: it will not run again.
  private finish(state: "closed" | "stopped", reason: string): void {
    this.stateValue = state;
    this.clearRestart();
    const error = new Error(`vesk-detect ${reason}`);
    this.startedSettle?.reject(error);
    const polls = this.polls;
    this.polls = [];
    for (const p of polls) p.reject(error);
    for (const reader of [...this.readers]) this.dropReader(reader);
  }

  private dropReader(reader: Reader): void {
    this.readers.delete(reader);
    this.wake(reader);
  }

  private wake(reader: Reader): void {
    const wake = reader.wake;
    reader.wake = undefined;
    wake?.();
  }
}
