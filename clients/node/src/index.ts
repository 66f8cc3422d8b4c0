// vesk-detect for Node and Electron: run the helper, read its messages, and
// tell from a snapshot who holds the microphone and whether a call is under way.

/// <reference types="node" preserve="true" />

export { VeskDetect, PROTOCOL } from "./helper";
export type {
  BadLineInfo,
  ExitInfo,
  RestartInfo,
  VeskDetectEvents,
  VeskDetectOptions,
  VeskDetectState,
} from "./helper";
export { MAX_SNAPSHOT_BYTES, parseLine, POLL_LINE } from "./messages";
export type {
  ErrorMessage,
  HelloMessage,
  HelperMessage,
  MicEntry,
  ParsedLine,
  SnapshotMessage,
  WindowEntry,
} from "./messages";
export { HEAD_BYTES, LineSplitter } from "./lines";
export type { LineEvent } from "./lines";
export { CallTracker, callUnderWay, micApps, owns, systemServices, withoutHost } from "./calls";
export type { CallOptions, CallTrackerOptions, MicApp } from "./calls";
export {
  asarUnpacked,
  BINARY_ENV,
  binaryName,
  packagedBinary,
  PLATFORM_TARGETS,
  platformPackage,
  resolveBinary,
  unrunnable,
} from "./binary";
export type { BinarySource, ResolvedBinary } from "./binary";
