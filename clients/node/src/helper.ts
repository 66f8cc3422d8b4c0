// VeskDetect runs the helper as a child process and turns its output into
// typed events: it splits and checks lines, answers polls, restarts a helper
// that died with capped exponential backoff, and gives up on one that keeps
// failing at start; a helper that stops writing (its promise is a line at
// least every 3 s) is killed as stalled. Nothing the child writes makes it
// throw.
//
// One VeskDetect runs at most one child at a time, and runs once: after
// close() or after it gave up it starts nothing again. All work happens on the
// Node event loop; no method blocks.

/// <reference types="node" preserve="true" />

import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";
import { performance } from "node:perf_hooks";

import { noBinaryReason, resolveBinary, unrunnable } from "./binary";
import { VeskDetectError, type VeskDetectErrorDetails } from "./errors";
import { headText, LineSplitter } from "./lines";
import {
  limits,
  parseLine,
  POLL_LINE,
  type ErrorMessage,
  type HelloMessage,
  type SnapshotMessage,
} from "./messages";

/**
 * How to run the helper, and when to restart it or give up.
 *
 * @public
 */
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
  /**
   * A running helper that wrote no line for this long is killed as stalled
   * (ERR_HELPER_STALLED), and the restart policy applies. The helper writes
   * at least every 3 s; the rest is margin for a loaded machine. 0 turns the
   * watchdog off. Default 10 s.
   */
  heartbeatTimeoutMs?: number;
  /** close() kills the helper when it has not exited this long after its input ended. Default 5 s. */
  closeTimeoutMs?: number;
  /** Longer output lines are skipped and reported. Default 1 MiB. */
  maxLineBytes?: number;
  /** Snapshots each async iterator keeps for a slow reader; older ones are dropped. Default 64. */
  iteratorBuffer?: number;
}

/**
 * How one run of the helper ended: the argument of the `exit` event, and what
 * close() resolves with.
 *
 * @public
 */
export interface ExitInfo {
  /** The process id of the run; undefined when it could not be started. */
  pid: number | undefined;
  /** Its exit status; null when a signal ended it or it never started. */
  exitCode: number | null;
  /**
   * The exit status, under its old name.
   *
   * @deprecated Use `exitCode`, the name VeskDetectError uses too.
   */
  code: number | null;
  /** The signal that ended it, if one did. */
  signal: NodeJS.Signals | null;
  /** Set when the binary could not be started at all. */
  spawnError?: string;
  /** True when close() asked for it. */
  expected: boolean;
}

/**
 * A restart that is scheduled: the argument of the `restart` event.
 *
 * @public
 */
export interface RestartInfo {
  /** 1 for the first restart after a helper that ran well. */
  attempt: number;
  /** How long until the restart. */
  delayMs: number;
  /** How the run ended, for people. */
  reason: string;
  /** How the run ended: ERR_HELPER_EXITED, ERR_START_TIMEOUT for a run killed for want of a hello, or ERR_HELPER_STALLED for one killed for want of any line. */
  error: VeskDetectError;
}

/**
 * A line of the helper's output that is not a valid message: the argument of
 * the `badLine` event.
 *
 * @public
 */
export interface BadLineInfo {
  /** What is wrong with it, for people. */
  reason: string;
  /** The start of the line: its first 200 bytes as text (a line too long to keep or cut off by the end of output too). */
  line: string;
}

/**
 * The events of `VeskDetect` and their listeners.
 *
 * @public
 */
export interface VeskDetectEvents {
  /** Each run's first line. */
  hello: (hello: HelloMessage) => void;
  /** Each snapshot, with the client's annotations (`micUnknown`, `windowsPartial`). */
  snapshot: (snapshot: SnapshotMessage) => void;
  /** An error line of the helper: a notice of something it could not read; it goes on. */
  helperError: (error: ErrorMessage) => void;
  /**
   * The client stopped for good (the error of giveUp): every way it stops but
   * close() brings it. Only emitted while a listener is attached: without one
   * nothing is thrown, and giveUp, start()'s rejection, every waiting poll()
   * and every async iterator carry the same error.
   */
  error: (error: VeskDetectError) => void;
  /** A line that is not a valid message of protocol 1. */
  badLine: (info: BadLineInfo) => void;
  /** Text on the helper's standard error (normally none). */
  stderr: (text: string) => void;
  /** A run ended. */
  exit: (info: ExitInfo) => void;
  /** A restart is scheduled. */
  restart: (info: RestartInfo) => void;
  /**
   * The client stopped for good, with why: the helper kept failing at start,
   * cannot be found or run, gave no hello in time, speaks another protocol,
   * or ended (or stalled) with `restart: false`. Always emitted, before
   * `error`.
   */
  giveUp: (error: VeskDetectError) => void;
}

type EventName = keyof VeskDetectEvents;

/**
 * Where the client is: not started (`idle`), a helper running, `waiting` to
 * restart one, `closing`, `closed` by close(), or `stopped` for good on a
 * failure.
 *
 * @public
 */
export type VeskDetectState = "idle" | "running" | "waiting" | "closing" | "closed" | "stopped";

/**
 * What `start()` takes.
 *
 * @public
 */
export interface StartOptions {
  /** Aborting it before the hello came rejects start() with ERR_ABORTED and closes the client. */
  signal?: AbortSignal;
}

/**
 * What `poll()` takes.
 *
 * @public
 */
export interface PollOptions {
  /** Aborting it rejects this poll with ERR_ABORTED; the client goes on. */
  signal?: AbortSignal;
  /** Rejects this poll with ERR_POLL_TIMEOUT when no snapshot answered it this long after the call; the client goes on. */
  timeoutMs?: number;
}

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
  /** It said its microphone side cannot be told (E_MIC_UNKNOWN), and not yet that it is whole again. */
  micUnknown: boolean;
  /** It said its window lists are partial (E_WINDOWS_PARTIAL), and not yet that they are whole again. */
  windowsPartial: boolean;
  /** Why it could not be started, when it could not. */
  spawnFailure?: Error;
  /** The end of its standard error. */
  stderr: string;
  /** Kills it when no line comes in time. */
  heartbeat: NodeJS.Timeout | undefined;
  /** It was killed for want of any line. */
  stalled: boolean;
}

interface PendingPoll {
  resolve: (snapshot: SnapshotMessage) => void;
  reject: (error: VeskDetectError) => void;
  // The request reached the current child's pipe.
  sent: boolean;
  // The request was handed to the current child's pipe (it may reach it yet).
  written: boolean;
  // Its caller gave up on it (aborted, timed out): the snapshot that answers
  // it is taken off the queue for nobody, so that the later polls still get
  // snapshots read after their own requests.
  abandoned: boolean;
}

interface Reader {
  queue: SnapshotMessage[];
  wake: (() => void) | undefined;
  // Why the client stopped, for a reader that had not ended.
  error?: VeskDetectError | undefined;
}

/** The protocol number this client speaks. */
const PROTOCOL = limits.protocol;

/** The helper's state codes: a side that cannot be told, and whole again. */
export const MIC_UNKNOWN = "E_MIC_UNKNOWN";
export const MIC_WHOLE = "E_MIC_WHOLE";
export const WINDOWS_PARTIAL = "E_WINDOWS_PARTIAL";
export const WINDOWS_WHOLE = "E_WINDOWS_WHOLE";

/** How much of the helper's standard error a run keeps for its errors. */
const STDERR_TAIL = 4096;

// Exit statuses that say the system's loader could not start the program:
// 127 from the dynamic loader on Linux (a library missing) and from the shell;
// on Windows, a DLL or an entry point not found, or a program for another
// system (NTSTATUS values).
const LOADER_EXITS = new Set([127, 0xc0000135, 0xc0000139, 0xc000007b]);

// A run that ended before its hello because the loader could not start it:
// no restart mends that.
function loaderFailure(run: Run, info: ExitInfo): boolean {
  if (run.hello || info.code === null) {
    // dyld ends a program whose library is missing with SIGABRT, and says why.
    return !run.hello && info.signal === "SIGABRT" && /dyld/.test(run.stderr);
  }
  return LOADER_EXITS.has(info.code >>> 0);
}

function describeExit(info: ExitInfo): string {
  if (info.spawnError) return `could not start: ${info.spawnError}`;
  if (info.signal) return `killed by ${info.signal}`;
  return `exited with status ${info.code}`;
}

// Spawn failures that a restart may mend: the system short of processes,
// memory or files for a moment, or the file being written. Every other one
// (no file, no permission, not a program, a launch the system blocked, as
// Windows' application control does) no restart mends.
const PASSING_SPAWN_CODES = new Set(["EAGAIN", "ENOMEM", "EMFILE", "ENFILE", "ETXTBSY", "EBUSY"]);

// The failure of a run that ended on its own.
function runFailure(run: Run | undefined, info: ExitInfo, binary: string | undefined,
  options: { startTimeoutMs: number; heartbeatTimeoutMs: number }): VeskDetectError {
  const details: VeskDetectErrorDetails = {
    binary,
    exitCode: info.code,
    signal: info.signal,
    lastHelperError: run?.lastError,
    cause: run?.spawnFailure,
    stderr: run?.stderr,
  };
  if (run?.noHello)
    return new VeskDetectError("ERR_START_TIMEOUT", `the helper gave no hello within ${options.startTimeoutMs} ms`, details);
  if (run?.stalled)
    return new VeskDetectError("ERR_HELPER_STALLED",
      `the helper wrote no line for ${options.heartbeatTimeoutMs} ms (it writes one at least every 3 s) and was killed`, details);
  if (run && loaderFailure(run, info))
    return new VeskDetectError("ERR_BINARY_UNRUNNABLE",
      `cannot run the helper: the system could not start it (${describeExit(info)})`, details);
  return new VeskDetectError("ERR_HELPER_EXITED", `the helper ${describeExit(info)}`, details);
}

/**
 * The typed forms of EventEmitter's methods for VeskDetect's events.
 *
 * @public
 */
export interface VeskDetect {
  /** Adds a listener for `event`. */
  on<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  /** Adds a listener for `event`. */
  addListener<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  /** Adds a listener for `event` before the others. */
  prependListener<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  /** Adds a listener for the next `event` only. */
  once<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  /** Adds a listener for the next `event` only, before the others. */
  prependOnceListener<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  /** Removes a listener of `event`. */
  off<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  /** Removes a listener of `event`. */
  removeListener<K extends keyof VeskDetectEvents>(event: K, listener: VeskDetectEvents[K]): this;
  /** Calls the listeners of `event` (the client does this; a host has no need to). */
  emit<K extends keyof VeskDetectEvents>(event: K, ...args: Parameters<VeskDetectEvents[K]>): boolean;
}

function closedError(): VeskDetectError {
  return new VeskDetectError("ERR_CLOSED", "vesk-detect closed");
}

/**
 * Runs the helper and hands on what it sees, as typed events, promises and an
 * async iterator. Runs once: make a new one after close() or after it stopped.
 *
 * @public
 */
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

  /** Nothing runs until start(). */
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
      heartbeatTimeoutMs: 10_000,
      maxLineBytes: 1 << 20,
      iteratorBuffer: 64,
      ...options,
    };
  }

  /** Where the client is. */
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
  /** The helper's last error line (a line of the helper, not an `Error`), of any run. */
  get lastHelperError(): ErrorMessage | undefined {
    return this.lastErrorValue;
  }
  /**
   * The helper's last error line, under its old name.
   *
   * @deprecated Use `lastHelperError`.
   */
  get lastError(): ErrorMessage | undefined {
    return this.lastErrorValue;
  }
  /** The running helper's process id. */
  get pid(): number | undefined {
    return this.run?.child.pid;
  }
  /**
   * True while the running helper says that its microphone side cannot be
   * told (from an E_MIC_UNKNOWN line to an E_MIC_WHOLE line): its "mic" rests
   * on a failure, and an empty one is not "nobody". Snapshots read meanwhile
   * carry `micUnknown: true`. A new run starts whole.
   */
  get micUnknown(): boolean {
    return this.run?.micUnknown ?? false;
  }
  /**
   * True while the running helper says that its window lists are partial
   * (from an E_WINDOWS_PARTIAL line to an E_WINDOWS_WHOLE line): some windows
   * cannot be seen, so "appWindows" may lack an app's windows. Snapshots read
   * meanwhile carry `windowsPartial: true`. A new run starts whole.
   */
  get windowsPartial(): boolean {
    return this.run?.windowsPartial ?? false;
  }

  /**
   * Starts the helper. Resolves with its hello line; rejects when the client
   * gives up, no hello came within startTimeoutMs, it is closed before any
   * hello, or `options.signal` is aborted before it (which closes the
   * client). Calling it again waits for the same hello. A client runs once:
   * after close() (or after it gave up) start() rejects and starts nothing.
   * Not awaiting it is safe.
   */
  start(options: StartOptions = {}): Promise<HelloMessage> {
    if (this.closing || this.finished()) return Promise.reject(this.unusable());
    const { signal } = options;
    if (signal?.aborted) {
      void this.close();
      return Promise.reject(aborted(signal));
    }
    if (!this.started) {
      this.started = new Promise<HelloMessage>((resolve, reject) => {
        this.startedSettle = { resolve, reject };
      });
      this.started.catch(() => {});
      this.startTimer = setTimeout(() => this.startTimedOut(), this.options.startTimeoutMs);
      this.spawnChild();
    }
    if (!signal || this.helloValue) return this.started;
    return new Promise<HelloMessage>((resolve, reject) => {
      const onAbort = () => {
        reject(aborted(signal));
        void this.close();
      };
      signal.addEventListener("abort", onAbort, { once: true });
      this.started!.then(resolve, reject).finally(() => signal.removeEventListener("abort", onAbort));
    });
  }

  /**
   * Asks for a snapshot. Resolves with a snapshot read after the request
   * reached the helper's input; each poll gets a snapshot of its own, in
   * order. It may be a tick or change snapshot that was on its way: the
   * protocol cannot tell them apart. A request that a dying helper did not
   * answer is written again to the restarted one. Rejects once the client is
   * closed or stopped, when `options.signal` is aborted (ERR_ABORTED), or
   * when no snapshot answered it within `options.timeoutMs`
   * (ERR_POLL_TIMEOUT); neither of the last two stops the client.
   */
  poll(options: PollOptions = {}): Promise<SnapshotMessage> {
    if (this.closing || this.finished()) return Promise.reject(this.unusable());
    const { signal, timeoutMs } = options;
    if (signal?.aborted) return Promise.reject(aborted(signal));
    return new Promise<SnapshotMessage>((resolve, reject) => {
      let timer: NodeJS.Timeout | undefined;
      const done = () => {
        if (timer) clearTimeout(timer);
        signal?.removeEventListener("abort", onAbort);
      };
      const entry: PendingPoll = {
        resolve: (s) => (done(), resolve(s)),
        reject: (e) => (done(), reject(e)),
        sent: false,
        written: false,
        abandoned: false,
      };
      const abandon = (error: VeskDetectError) => {
        entry.abandoned = true;
        if (!entry.written) this.polls = this.polls.filter((p) => p !== entry);
        entry.reject(error);
      };
      const onAbort = () => abandon(aborted(signal!));
      signal?.addEventListener("abort", onAbort, { once: true });
      if (timeoutMs !== undefined)
        timer = setTimeout(() => abandon(new VeskDetectError("ERR_POLL_TIMEOUT", `no snapshot answered the poll within ${timeoutMs} ms`)), timeoutMs);
      this.polls.push(entry);
      if (this.run && !this.run.over) this.writePoll(this.run, entry);
    });
  }

  /**
   * Every snapshot from now on. Ends when the client is closed; throws the
   * error that stopped it when it stops for good (as Node's `events.on` does
   * on an `error` event), after the snapshots it still held.
   */
  snapshots(): AsyncIterableIterator<SnapshotMessage> {
    const reader: Reader = { queue: [], wake: undefined };
    if (!this.finished()) this.readers.add(reader);
    else if (this.stateValue === "stopped") reader.error = this.stopError;
    const next = async (): Promise<IteratorResult<SnapshotMessage>> => {
      for (;;) {
        const value = reader.queue.shift();
        if (value) return { value, done: false };
        if (!this.readers.has(reader)) {
          const error = reader.error;
          reader.error = undefined;
          if (error) throw error;
          return { value: undefined, done: true };
        }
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

  /** The same as snapshots(): `for await (const snapshot of helper)`. */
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
      this.closing = Promise.resolve(exitInfo(undefined, null, null, { expected: true }));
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
    const problem = unrunnable(binary.path, process.platform);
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
      this.runEnded(undefined, exitInfo(undefined, null, null, { spawnError: String(e), expected: false }));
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
      micUnknown: false,
      windowsPartial: false,
      stderr: "",
      heartbeat: undefined,
      stalled: false,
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
        this.heard(run);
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
      run.stderr = (run.stderr + text).slice(-STDERR_TAIL);
      if (!run.refused) this.tell("stderr", text);
    });
    child.on("error", (e: NodeJS.ErrnoException) => {
      if (child.pid !== undefined) return;
      run.spawnFailure = e;
      if (!PASSING_SPAWN_CODES.has(e.code ?? "") && !this.finished() && this.stateValue !== "closing")
        this.giveUp(
          new VeskDetectError(e.code === "ENOENT" ? "ERR_BINARY_MISSING" : "ERR_BINARY_UNRUNNABLE",
            `cannot run the helper (from the ${binary.source}): ${e.message}`, { binary: binary.path, cause: e }),
        );
      this.runEnded(run, exitInfo(undefined, null, null, { spawnError: e.message, expected: false }));
    });
    child.on("close", (code, signal) => {
      this.runEnded(run, exitInfo(child.pid, code, signal, { expected: this.stateValue === "closing" }));
    });
    for (const p of this.polls) this.writePoll(run, p);
  }

  // Restarts the watchdog of a run that said hello: any line is a heartbeat.
  private heard(run: Run): void {
    if (!run.hello || run.over || this.options.heartbeatTimeoutMs <= 0) return;
    if (run.heartbeat) {
      run.heartbeat.refresh();
      return;
    }
    run.heartbeat = setTimeout(() => {
      run.heartbeat = undefined;
      if (run.over || this.stateValue === "closing") return;
      run.stalled = true;
      run.child.kill("SIGKILL");
    }, this.options.heartbeatTimeoutMs);
  }

  private writePoll(run: Run, entry: PendingPoll): void {
    entry.written = true;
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
        if (message.code === MIC_UNKNOWN) run.micUnknown = true;
        else if (message.code === MIC_WHOLE) run.micUnknown = false;
        else if (message.code === WINDOWS_PARTIAL) run.windowsPartial = true;
        else if (message.code === WINDOWS_WHOLE) run.windowsPartial = false;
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
    this.heard(run);
    this.tell("hello", hello);
    this.startedSettle?.resolve(hello);
  }

  private handleSnapshot(run: Run, line: SnapshotMessage): void {
    let snapshot: SnapshotMessage = line;
    if (run.micUnknown) snapshot = { ...snapshot, micUnknown: true };
    if (run.windowsPartial) snapshot = { ...snapshot, windowsPartial: true };
    if (!run.sawSnapshot) {
      run.sawSnapshot = true;
      this.startFailures = 0;
    }
    this.latestValue = snapshot;
    const index = this.polls.findIndex((p) => p.sent);
    if (index >= 0) {
      const entry = this.polls.splice(index, 1)[0]!;
      if (!entry.abandoned) entry.resolve(snapshot);
    }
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
        { binary: this.binaryPath, lastHelperError: run?.lastError, stderr: run?.stderr }),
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
      if (run.heartbeat) clearTimeout(run.heartbeat);
      run.end(info);
    }
    if (this.run !== run) return;
    this.run = undefined;
    this.latestValue = undefined;
    // What the dead helper did not answer is asked of the next one; what
    // nobody waits for any more is dropped.
    this.polls = this.polls.filter((p) => !p.abandoned);
    for (const p of this.polls) p.sent = p.written = false;
    this.tell("exit", info);
    if (this.stateValue === "closing" || this.finished()) return;
    const failure = runFailure(run, info, this.binaryPath, this.options);
    const reason = run?.noHello
      ? `gave no hello within ${this.options.startTimeoutMs} ms`
      : run?.stalled
        ? `wrote no line for ${this.options.heartbeatTimeoutMs} ms`
        : describeExit(info);
    // No restart mends a program the system cannot start, and without
    // restarts every end is the end.
    if (failure.code === "ERR_BINARY_UNRUNNABLE" || !this.options.restart) return this.giveUp(failure);
    if (!run || !run.sawSnapshot) this.startFailures += 1;
    if (this.startFailures >= this.options.maxStartFailures)
      return this.giveUp(
        new VeskDetectError("ERR_RESTARTS_EXHAUSTED",
          `the helper failed at start ${this.startFailures} times in a row (last: ${reason})`, {
            cause: failure,
            binary: failure.binary,
            exitCode: failure.exitCode,
            signal: failure.signal,
            lastHelperError: failure.lastHelperError,
            stderr: failure.stderr,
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
    for (const reader of [...this.readers]) {
      if (state === "stopped") reader.error = error;
      this.dropReader(reader);
    }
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

function aborted(signal: AbortSignal): VeskDetectError {
  return new VeskDetectError("ERR_ABORTED", "the operation was aborted", { cause: signal.reason });
}

function exitInfo(pid: number | undefined, code: number | null, signal: NodeJS.Signals | null,
  more: { expected: boolean; spawnError?: string }): ExitInfo {
  const info: ExitInfo = { pid, exitCode: code, code, signal, expected: more.expected };
  if (more.spawnError !== undefined) info.spawnError = more.spawnError;
  return info;
}
