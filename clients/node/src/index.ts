// vesk-detect for Node and Electron: run the helper, read its messages, and
// tell from a snapshot who holds the microphone and whether a call is under way.
//
// What this file exports is the package's public surface, written down in
// api/vesk-detect.api.md; a change to it is a change to that report.

/// <reference types="node" preserve="true" />

export { VeskDetect } from "./helper";
export type {
  BadLineInfo,
  ExitInfo,
  PollOptions,
  RestartInfo,
  StartOptions,
  VeskDetectEvents,
  VeskDetectOptions,
  VeskDetectState,
} from "./helper";
export { VeskDetectError } from "./errors";
export type { VeskDetectErrorCode, VeskDetectErrorDetails } from "./errors";
export type { ErrorMessage, HelloMessage, HelperErrorCode, MicEntry, SnapshotMessage, WindowEntry } from "./messages";
export { lineOf } from "./messages";
export { isMeetingApp } from "./meeting";
export { CallTracker, callUnderWay, micApps, owns, systemServices } from "./calls";
export type { CallOptions, CallTrackerOptions, MicApp } from "./calls";
export { packagedBinary } from "./binary";
