// vesk-detect for Node and Electron: run the helper, read its messages, and
// tell from a snapshot who holds the microphone and whether a call is under way.

export { VeskDetect, PROTOCOL } from "./helper";
export type {
  BadLineInfo,
  ExitInfo,
  RestartInfo,
  VeskDetectEvents,
  VeskDetectOptions,
  VeskDetectState,
} from "./helper";
export { parseLine, POLL_LINE } from "./messages";
export type {
  ErrorMessage,
  HelloMessage,
  HelperMessage,
  MicEntry,
  ParsedLine,
  SnapshotMessage,
  WindowEntry,
} from "./messages";
export { LineSplitter } from "./lines";
export type { LineEvent } from "./lines";
export { callUnderWay, micApps, owns } from "./calls";
export type { MicApp } from "./calls";
export { asarUnpacked, BINARY_ENV, prebuiltCandidates, resolveBinary } from "./binary";
