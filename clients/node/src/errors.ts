// The one error type of the client: every rejection, every `error` event and
// every `giveUp` carries a VeskDetectError whose `code` says which way the
// client failed. Codes are stable across versions; messages are for people
// and may change.

/// <reference types="node" preserve="true" />

import type { ErrorMessage } from "./messages";

/**
 * Why the client failed:
 * - `ERR_BINARY_MISSING`: no helper binary: none named, none in the platform
 *   package, or no file where one was named (inside an Electron app, often a
 *   platform package left in the asar archive);
 * - `ERR_BINARY_UNRUNNABLE`: the binary is there but cannot be run: a folder,
 *   not executable, not a program for this system (by its header), or the
 *   system's loader could not start it (a library missing, a blocked launch);
 * - `ERR_START_TIMEOUT`: no hello line within `startTimeoutMs`;
 * - `ERR_PROTOCOL`: the hello line was refused: the helper speaks another
 *   protocol;
 * - `ERR_HELPER_EXITED`: the helper ended (exited, or was killed) while it was
 *   not asked to, and no restart follows (`restart: false`);
 * - `ERR_HELPER_STALLED`: the running helper wrote no line for
 *   `heartbeatTimeoutMs` (it promises one at least every 3 s) and was killed;
 * - `ERR_CLOSED`: the client was used after `close()`, or closed while the
 *   call waited;
 * - `ERR_RESTARTS_EXHAUSTED`: the helper failed at start `maxStartFailures`
 *   times in a row; `cause` is the last failure;
 * - `ERR_ABORTED`: the `signal` given to `start()` or `poll()` was aborted;
 *   `cause` is its reason;
 * - `ERR_POLL_TIMEOUT`: a `poll()` got no snapshot within its `timeoutMs`.
 *
 * @public
 */
export type VeskDetectErrorCode =
  | "ERR_BINARY_MISSING"
  | "ERR_BINARY_UNRUNNABLE"
  | "ERR_START_TIMEOUT"
  | "ERR_PROTOCOL"
  | "ERR_HELPER_EXITED"
  | "ERR_HELPER_STALLED"
  | "ERR_CLOSED"
  | "ERR_RESTARTS_EXHAUSTED"
  | "ERR_ABORTED"
  | "ERR_POLL_TIMEOUT";

/**
 * What a VeskDetectError knows besides its code and message.
 *
 * @public
 */
export interface VeskDetectErrorDetails {
  /** What led to it: a system error of the spawn, the last run's own failure, or an abort's reason. */
  cause?: unknown;
  /** The binary the client tried to run, when it had one. */
  binary?: string | undefined;
  /** The helper's exit status, when it exited. */
  exitCode?: number | null | undefined;
  /** The signal that ended the helper, when one did. */
  signal?: NodeJS.Signals | null | undefined;
  /** The helper's last error line in that run, if it wrote any. */
  lastHelperError?: ErrorMessage | undefined;
  /** The end of what the helper wrote to its standard error in that run (at most 4 KiB), if anything. */
  stderr?: string | undefined;
}

/**
 * The error of every rejection, `giveUp` and `error` event. Branch on `code`.
 *
 * @public
 */
export class VeskDetectError extends Error {
  /** Which way the client failed; stable across versions. */
  readonly code: VeskDetectErrorCode;
  /** The binary the client tried to run, when it had one. */
  readonly binary: string | undefined;
  /** The helper's exit status, when it exited (the `exitCode` of the `exit` event). */
  readonly exitCode: number | null | undefined;
  /** The signal that ended the helper, when one did. */
  readonly signal: NodeJS.Signals | null | undefined;
  /** The helper's last error line in that run (a line of the helper, not an `Error`), if any. */
  readonly lastHelperError: ErrorMessage | undefined;
  /** The end of the helper's standard error in that run (at most 4 KiB), if it wrote any: a loader's complaint, a crash report. */
  readonly stderr: string | undefined;

  constructor(code: VeskDetectErrorCode, message: string, details: VeskDetectErrorDetails = {}) {
    super(withStderr(message, details.stderr), details.cause === undefined ? undefined : { cause: details.cause });
    this.name = "VeskDetectError";
    this.code = code;
    this.binary = details.binary;
    this.exitCode = details.exitCode;
    this.signal = details.signal;
    this.lastHelperError = details.lastHelperError;
    this.stderr = details.stderr || undefined;
  }

  /**
   * The helper's last error line, under its old name.
   *
   * @deprecated Use `lastHelperError`: it is the helper's error line, not an `Error`.
   */
  get lastError(): ErrorMessage | undefined {
    return this.lastHelperError;
  }
}

// The message, with the last line the helper wrote to its standard error.
function withStderr(message: string, stderr: string | undefined): string {
  const last = stderr?.trimEnd().split("\n").pop()?.trim();
  return last ? `${message}; its standard error ends: ${last}` : message;
}
