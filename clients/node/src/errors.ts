// The one error type of the client: every rejection, every `error` event and
// every `giveUp` carries a VeskDetectError whose `code` says which way the
// client failed. Codes are stable across versions; messages are for people
// and may change.

/// <reference types="node" preserve="true" />

import type { ErrorMessage } from "./messages";

/**
 * Why the client failed:
 * - `ERR_BINARY_MISSING`: no helper binary: none named, none in the platform
 *   package, or no file where one was named;
 * - `ERR_BINARY_UNRUNNABLE`: the binary is there but cannot be run (a folder,
 *   not executable, not a program for this system);
 * - `ERR_START_TIMEOUT`: no hello line within `startTimeoutMs`;
 * - `ERR_PROTOCOL`: the hello line was refused: the helper speaks another
 *   protocol;
 * - `ERR_HELPER_EXITED`: the helper ended (exited, or was killed) while it was
 *   not asked to, and no restart follows (`restart: false`);
 * - `ERR_CLOSED`: the client was used after `close()`, or closed while the
 *   call waited;
 * - `ERR_RESTARTS_EXHAUSTED`: the helper failed at start `maxStartFailures`
 *   times in a row; `cause` is the last failure.
 */
export type VeskDetectErrorCode =
  | "ERR_BINARY_MISSING"
  | "ERR_BINARY_UNRUNNABLE"
  | "ERR_START_TIMEOUT"
  | "ERR_PROTOCOL"
  | "ERR_HELPER_EXITED"
  | "ERR_CLOSED"
  | "ERR_RESTARTS_EXHAUSTED";

/** What a VeskDetectError knows besides its code and message. */
export interface VeskDetectErrorDetails {
  /** What led to it: a system error of the spawn, or the last run's own failure. */
  cause?: unknown;
  /** The binary the client tried to run, when it had one. */
  binary?: string | undefined;
  /** The helper's exit status, when it exited. */
  exitCode?: number | null | undefined;
  /** The signal that ended the helper, when one did. */
  signal?: NodeJS.Signals | null | undefined;
  /** The helper's last error line in that run, if it wrote any. */
  lastError?: ErrorMessage | undefined;
}

export class VeskDetectError extends Error {
  readonly code: VeskDetectErrorCode;
  readonly binary: string | undefined;
  readonly exitCode: number | null | undefined;
  readonly signal: NodeJS.Signals | null | undefined;
  readonly lastError: ErrorMessage | undefined;

  constructor(code: VeskDetectErrorCode, message: string, details: VeskDetectErrorDetails = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = "VeskDetectError";
    this.code = code;
    this.binary = details.binary;
    this.exitCode = details.exitCode;
    this.signal = details.signal;
    this.lastError = details.lastError;
  }
}
