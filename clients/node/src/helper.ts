// VeskDetect runs the helper as a child process and turns its output into
// typed events: it splits and checks lines, answers polls, restarts a helper
// that died with capped exponential backoff, and gives up on one that keeps
// failing at start. Nothing the child writes makes it throw.
//
// One VeskDetect runs at most one child at a time, and runs once: after
// close() or after it gave up it starts nothing again. All work happens on the
// Node event loop; no method blocks.

/// <reference types="node" preserve="true" />

import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";
import { performance } from "node:perf_hooks";

import { noBinaryReason, resolveBinary, unrunnable } from "./binary";
import { VeskDetectError } from "./errors";
import { headText, LineSplitter } from "./lines";
import {
  limits,
  parseLine,
  POLL_LINE,
  type ErrorMessage,
  type HelloMessage,
  type SnapshotMessage,
} from "./messages";

export interface VeskDetectOptions {
  /** The helper to run. Default: $VESK_DETECT_BINARY, else the one in this platform's package (@vesk/detect-<platform>-<arch>). */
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
  /**
   * start() rejects and the client stops when no hello came this long after
   * start(); later, a restarted helper without a hello this long after it
   * started is killed and counts as a failure at start. Default 10 s.
   */
  startTimeoutMs?: number;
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
  /** How the run ended, for people. */
  reason: string;
  /** How the run ended: ERR_HELPER_EXITED, or ERR_START_TIMEOUT for a run killed for want of a hello. */
  error: VeskDetectError;
}

export interface BadLineInfo {
  reason: string;
  /** The start of the line: its first 200 bytes as text (a line too long to keep or cut off by the end of output too). */
  line: string;
}

export interface VeskDetectEvents {
  hello: (hello: HelloMessage) => void;
  snapshot: (snapshot: SnapshotMessage) => void;
  /** An error line of the helper: a notice of something it could not read; it goes on. */
  helperError: (error: ErrorMessage) => void;
  /**
   * The client stopped for good (the error of giveUp). Only emitted while a
   * listener is attached: without one nothing is thrown, and giveUp, start()'s
   * rejection and every waiting poll() carry the same error.
   */
  error: (error: VeskDetectError) => void;
  /** A line that is not a valid message of protocol 1. */
  badLine: (info: BadLineInfo) => void;
  /** Text on the helper's standard error (normally none). */
  stderr: (text: string) => void;
  exit: (info: ExitInfo) => void;
  restart: (info: RestartInfo) => void;
  /** No more restarts: the helper kept failing at start, cannot be found or run, gave no hello in time, or speaks another protocol. */
  giveUp: (error: VeskDetectError) => void;
}

type EventName = keyof VeskDetectEvents;

export type VeskDetectState = "idle" | "running" | "waiting" | "closing" | "closed" | "stopped";

interface Run {
  child: ChildProcess;
  /** On the monotonic clock, in ms. */
  startedAt: number;
  splitter: LineSplitter;
  hello?: HelloMessage;
  sawSnapshot: boolean;
  ended: Promise<ExitInfo>;
  end: (info: ExitInfo) => void;
  over: boolean;
  /** Its hello was refused: nothing it writes is passed on. */
  refused: boolean;
  /** Kills it when no hello comes in time. */
  helloTimer: NodeJS.Timeout | undefined;
  /** It was killed for want of a hello. */
  noHello: boolean;
  /** Its last error line. */
  lastError?: ErrorMessage;
  /** It said its window lists are partial (E_WINDOWS_PARTIAL). */
  windowsPartial: boolean;
  /** Why it could not be started, when it could not. */
  spawnFailure?: Error;
}

interface PendingPoll {
  resolve: (snapshot: SnapshotMessage) => void;
  reject: (error: VeskDetectError) => void;
  // The request reached the current child's pipe.
  sent: boolean;
}

interface Reader {
  queue: SnapshotMessage[];
  wake: (() => void) | undefined;
}

/** The protocol number this client speaks. */
const PROTOCOL = limits.protocol;

/** The error code of the helper's notice that its window lists are partial. */
export const WINDOWS_PARTIAL = "E_WINDOWS_PARTIAL";

function describeExit(info: ExitInfo): string {
  if (info.spawnError) return `could not start: ${info.spawnError}`;
  if (info.signal) return `killed by ${info.signal}`;
  return `exited with status ${info.code}`;
}

// Spawn failures that no restart mends.
const FATAL_SPAWN_CODES = new Set(["ENOENT", "EACCES", "ENOEXEC", "EISDIR", "ENOTDIR", "EPERM"]);

// The failure of a run that ended on its own.
function runFailure(run: Run | undefined, info: ExitInfo, binary: string | undefined, startTimeoutMs: number): VeskDetectError {
  const details = {
    binary,
    exitCode: info.code,
    signal: info.signal,
    lastError: run?.lastError,
    cause: run?.spawnFailure,
  };
  if (run?.noHello)
    return new VeskDetectError("ERR_START_TIMEOUT", `the helper gave no hello within ${startTimeoutMs} ms`, details);
  return new VeskDetectError("ERR_HELPER_EXITED", `the helper ${describeExit(info)}`, details);
}

// The typed forms of EventEmitter's methods for VeskDetect's events.
export interface VeskDetect {
  on<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  addListener<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  prependListener<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  once<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  prependOnceListener<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  off<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  removeListener<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  emit<K extends keyof VeskDetectEvents>(event: K, ...args: Parameters<VeskDetectEvents[K]>): boolean;
}

function closedError(): VeskDetectError {
  return new VeskDetectError("ERR_CLOSED", "vesk-detect closed");
}

// eslint-disable-next-line @typescript-eslint/no-unsafe-declaration-merging
export class VeskDetect extends EventEmitter {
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
  private startedSettle: { resolve: (h: HelloMessage) => void; reject: (e: VeskDetectError) => void } | undefined;
  // Why the client stopped, once it has.
  private stopError: VeskDetectError | undefined;
  private closing: Promise<ExitInfo> | undefined;
  private startTimer: NodeJS.Timeout | undefined;
  // The binary last started, for messages.
  private binaryPath: string | undefined;

  constructor(options: VeskDetectOptions = {}) {
    super();
    this.options = {
      startTimeoutMs: 10_000,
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
   * True when the running helper said that its window lists are partial (an
   * E_WINDOWS_PARTIAL line): some windows cannot be seen, so "appWindows"
   * may lack an app's windows. Holds until the helper ends. Snapshots read
   * meanwhile carry `windowsPartial: true`.
   */
  get windowsPartial(): boolean {
    return this.run?.windowsPartial ?? false;
  }

  /**
   * Starts the helper. Resolves with its hello line; rejects when the client
   * gives up, no hello came within startTimeoutMs, or it is closed before any
   * hello. Calling it again returns the same promise. A client runs once:
   * after close() (or after it gave up) start() rejects and starts nothing.
   * Not awaiting it is safe.
   */
  start(): Promise<HelloMessage> {
    if (this.closing || this.finished()) return Promise.reject(this.unusable());
    if (this.started) return this.started;
    this.started = new Promise<HelloMessage>((resolve, reject) => {
      this.startedSettle = { resolve, reject };
    });
    this.started.catch(() => {});
    this.startTimer = setTimeout(() => this.startTimedOut(), this.options.startTimeoutMs);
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
    if (this.closing || this.finished()) return Promise.reject(this.unusable());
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
      this.finish("closed", closedError());
      this.closing = Promise.resolve({ pid: undefined, code: null, signal: null, expected: true });
      return this.closing;
    }
    this.stateValue = "closing";
    run.child.stdin?.end();
    const killer = setTimeout(() => run.child.kill("SIGKILL"), this.options.closeTimeoutMs);
    this.closing = run.ended.then((info) => {
      clearTimeout(killer);
      this.finish("closed", closedError());
      return info;
    });
    return this.closing;
  }

  private finished(): boolean {
    return this.stateValue === "closed" || this.stateValue === "stopped";
  }

  // What start() and poll() reject with once the client cannot run again.
  private unusable(): VeskDetectError {
    if (this.stateValue === "stopped" && this.stopError) return this.stopError;
    return new VeskDetectError("ERR_CLOSED", `vesk-detect is ${this.stateValue}: a VeskDetect runs once; make a new one`);
  }

  private spawnChild(): void {
    this.restartTimer = undefined;
    const env = this.options.env ?? process.env;
    const binary = resolveBinary(this.options.binary, env);
    if (!binary) return this.giveUp(new VeskDetectError("ERR_BINARY_MISSING", noBinaryReason()));
    const problem = unrunnable(binary.path);
    if (problem)
      return this.giveUp(
        new VeskDetectError(problem.missing ? "ERR_BINARY_MISSING" : "ERR_BINARY_UNRUNNABLE",
          `cannot run the helper (from the ${binary.source}): ${problem.reason}`,
          { binary: binary.path, cause: problem.cause }),
      );
    this.binaryPath = binary.path;
    let child: ChildProcess;
    try {
      child = spawn(binary.path, this.options.args, { stdio: ["pipe", "pipe", "pipe"], env, windowsHide: true });
    } catch (e) {
      this.runEnded(undefined, { pid: undefined, code: null, signal: null, spawnError: String(e), expected: false });
      return;
    }
    let end!: (info: ExitInfo) => void;
    const ended = new Promise<ExitInfo>((resolve) => (end = resolve));
    const run: Run = {
      child,
      startedAt: performance.now(),
      splitter: new LineSplitter(this.options.maxLineBytes),
      sawSnapshot: false,
      ended,
      end,
      over: false,
      refused: false,
      helloTimer: undefined,
      noHello: false,
      windowsPartial: false,
    };
    this.run = run;
    this.stateValue = "running";
    // The first run's hello is awaited by start()'s own timer.
    if (this.helloValue)
      run.helloTimer = setTimeout(() => {
        run.helloTimer = undefined;
        run.noHello = true;
        child.kill("SIGKILL");
      }, this.options.startTimeoutMs);
    child.stdin?.on("error", () => {}); // EPIPE once the child is gone: its exit tells.
    child.stdout?.on("data", (chunk: Buffer) => {
      for (const event of run.splitter.push(chunk)) {
        if (run.refused) return;
        if (event.kind === "line") this.handleLine(run, event.text);
        else this.badLine(`a line of ${event.bytes} bytes, longer than ${this.options.maxLineBytes}`, event.head);
      }
    });
    child.stdout?.on("end", () => {
      for (const event of run.splitter.end())
        if (event.kind !== "line" && !run.refused)
          this.badLine(`output ended inside a line (${event.bytes} bytes without a line feed)`, event.head);
    });
    child.stderr?.setEncoding("utf8");
    child.stderr?.on("data", (text: string) => {
      if (!run.refused) this.tell("stderr", text);
    });
    child.on("error", (e: NodeJS.ErrnoException) => {
      if (child.pid !== undefined) return;
      run.spawnFailure = e;
      if (FATAL_SPAWN_CODES.has(e.code ?? "") && !this.finished() && this.stateValue !== "closing")
        this.giveUp(
          new VeskDetectError(e.code === "ENOENT" ? "ERR_BINARY_MISSING" : "ERR_BINARY_UNRUNNABLE",
            `cannot run the helper (from the ${binary.source}): ${e.message}`, { binary: binary.path, cause: e }),
        );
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
        run.lastError = message;
        if (message.code === WINDOWS_PARTIAL) run.windowsPartial = true;
        return this.tell("helperError", message);
    }
  }

  private handleHello(run: Run, hello: HelloMessage, text: string): void {
    if (run.hello) return this.badLine("a second hello line", text);
    if (hello.protocol !== PROTOCOL) {
      run.refused = true;
      this.giveUp(
        new VeskDetectError("ERR_PROTOCOL", `the helper speaks protocol ${hello.protocol}; this client speaks ${PROTOCOL}`,
          { binary: this.binaryPath }),
      );
      run.child.kill("SIGKILL");
      return;
    }
    if (run.helloTimer) clearTimeout(run.helloTimer);
    run.helloTimer = undefined;
    this.clearStartTimer();
    run.hello = hello;
    this.helloValue = hello;
    this.tell("hello", hello);
    this.startedSettle?.resolve(hello);
  }

  private handleSnapshot(run: Run, line: SnapshotMessage): void {
    const snapshot: SnapshotMessage = run.windowsPartial ? { ...line, windowsPartial: true } : line;
    if (!run.sawSnapshot) {
      run.sawSnapshot = true;
      this.startFailures = 0;
    }
    this.latestValue = snapshot;
    const index = this.polls.findIndex((p) => p.sent);
    if (index >= 0) this.polls.splice(index, 1)[0]!.resolve(snapshot);
    this.tell("snapshot", snapshot);
    for (const reader of this.readers) {
      reader.queue.push(snapshot);
      if (reader.queue.length > this.options.iteratorBuffer) reader.queue.shift();
      this.wake(reader);
    }
  }

  private badLine(reason: string, line: string): void {
    this.tell("badLine", { reason, line: headText(Buffer.from(line, "utf8")) });
  }

  // Emits `event`. A listener that throws disturbs neither the other
  // listeners' later events nor this client: its exception is thrown again
  // on a later tick, where it is the app's uncaught exception as usual.
  private tell<K extends EventName>(event: K, ...args: Parameters<VeskDetectEvents[K]>): void {
    try {
      this.emit(event, ...args);
    } catch (e) {
      process.nextTick(() => {
        throw e;
      });
    }
  }

  private startTimedOut(): void {
    this.startTimer = undefined;
    if (this.finished() || this.helloValue) return;
    const run = this.run;
    const from = this.binaryPath ? ` (${this.binaryPath})` : "";
    this.giveUp(
      new VeskDetectError("ERR_START_TIMEOUT",
        `no hello from the helper${from} within ${this.options.startTimeoutMs} ms: not the vesk-detect helper, or stuck`,
        { binary: this.binaryPath, lastError: run?.lastError }),
    );
    run?.child.kill("SIGKILL");
  }

  private clearStartTimer(): void {
    if (this.startTimer) clearTimeout(this.startTimer);
    this.startTimer = undefined;
  }

  private runEnded(run: Run | undefined, info: ExitInfo): void {
    if (run) {
      if (run.over) return;
      run.over = true;
      if (run.helloTimer) clearTimeout(run.helloTimer);
      run.end(info);
    }
    if (this.run !== run) return;
    this.run = undefined;
    this.latestValue = undefined;
    for (const p of this.polls) p.sent = false;
    this.tell("exit", info);
    if (this.stateValue === "closing" || this.finished()) return;
    const reason = run?.noHello ? `gave no hello within ${this.options.startTimeoutMs} ms` : describeExit(info);
    const failure = runFailure(run, info, this.binaryPath, this.options.startTimeoutMs);
    if (!this.options.restart) return this.finish("stopped", failure);
    if (!run || !run.sawSnapshot) this.startFailures += 1;
    if (this.startFailures >= this.options.maxStartFailures)
      return this.giveUp(
        new VeskDetectError("ERR_RESTARTS_EXHAUSTED",
          `the helper failed at start ${this.startFailures} times in a row (last: ${reason})`, {
            cause: failure,
            binary: failure.binary,
            exitCode: failure.exitCode,
            signal: failure.signal,
            lastError: failure.lastError,
          }),
      );
    if (run && performance.now() - run.startedAt >= this.options.stableAfterMs) this.attempt = 0;
    this.attempt += 1;
    const delayMs = Math.min(this.options.initialDelayMs * 2 ** (this.attempt - 1), this.options.maxDelayMs);
    this.stateValue = "waiting";
    this.tell("restart", { attempt: this.attempt, delayMs, reason, error: failure });
    this.restartTimer = setTimeout(() => this.spawnChild(), delayMs);
  }

  private giveUp(error: VeskDetectError): void {
    this.clearRestart();
    this.tell("giveUp", error);
    if (this.listenerCount("error") > 0) this.tell("error", error);
    this.finish("stopped", error);
  }

  private clearRestart(): void {
    if (this.restartTimer) clearTimeout(this.restartTimer);
    this.restartTimer = undefined;
  }

  // Settles everything that waits on the client: it will not run again.
  private finish(state: "closed" | "stopped", error: VeskDetectError): void {
    this.stateValue = state;
    if (state === "stopped") this.stopError = error;
    this.clearRestart();
    this.clearStartTimer();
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
