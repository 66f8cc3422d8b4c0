// The lines of protocol 1 as typed values, and the check that turns one line
// of the helper's output into one of them. See docs/protocol.md.

/**
 * The first line of every run.
 *
 * @public
 */
export interface HelloMessage {
  /** Always "hello". */
  type: "hello";
  /** 1 for the protocol this client speaks. */
  protocol: number;
  /** The platform flavour of the build: "mac", "linux" or "windows". */
  helper: string;
  /** The helper's own version, for logs. */
  helperVersion: string;
}

/**
 * A process capturing audio input.
 *
 * @public
 */
export interface MicEntry {
  /** The recording process. */
  pid: number;
  /**
   * The identity of the process's app: on macOS a bundle id; on Linux a
   * Flatpak app id, else the executable's name; on Windows a package family
   * name, else the executable's file name.
   */
  bundleId: string;
  /** A name to show; absent when the helper has none. */
  name?: string;
}

/**
 * An app whose counted windows are reported.
 *
 * @public
 */
export interface WindowEntry {
  /** The window owner's pid. */
  pid: number;
  /** The owner's identity, as in {@link MicEntry.bundleId}. */
  bundleId: string;
  /** Counted windows of this pid, at least 1. */
  count: number;
}

/**
 * What the helper saw at one moment, as the client hands it on: the members
 * of the snapshot line, and two annotations of the client's own that are not
 * members of the line (`micUnknown`, `windowsPartial`: the schema of the line
 * does not list them). {@link lineOf} gives the line's members alone.
 *
 * @public
 */
export interface SnapshotMessage {
  /** Always "snapshot". */
  type: "snapshot";
  /** The processes capturing audio input, sorted by pid. Empty may mean "cannot tell": see `micUnknown`. */
  mic: MicEntry[];
  /** Sorted by pid. Absent when the window counts are not known: never read that as "no windows". */
  appWindows?: WindowEntry[];
  /**
   * Not a member of the line: set by the client while the helper says that
   * its microphone side cannot be told (from an E_MIC_UNKNOWN line to an
   * E_MIC_WHOLE line), so that "mic" may lack recorders, or be empty when
   * some app records.
   */
  micUnknown?: true;
  /**
   * Not a member of the line: set by the client while the helper says that
   * its window lists are partial (from an E_WINDOWS_PARTIAL line to an
   * E_WINDOWS_WHOLE line), so that "appWindows" may lack windows it cannot
   * see.
   */
  windowsPartial?: true;
}

/**
 * The codes of the helper's error lines, a closed list (docs/protocol.md,
 * "Error codes"); a later helper may add codes, and a client that knows them
 * adds them here in a minor version. The decimal numbers are the OSStatus of
 * a failed Core Audio call on macOS.
 *
 * State codes, which set and clear a side's "cannot tell": E_MIC_UNKNOWN and
 * E_MIC_WHOLE (the microphone), E_WINDOWS_PARTIAL and E_WINDOWS_WHOLE (the
 * windows). The others are notices, each sent once per run.
 *
 * @public
 */
export type HelperErrorCode =
  | "E_MIC_UNKNOWN"
  | "E_MIC_WHOLE"
  | "E_WINDOWS_PARTIAL"
  | "E_WINDOWS_WHOLE"
  | "E_AUDIO_SERVER"
  | "E_PROCESSES_HIDDEN"
  | "E_WINDOW_LIST"
  | "E_NO_BUNDLE_ID"
  | "E_CORE_AUDIO"
  | "E_MACOS_VERSION"
  | "E_AUDIO_SESSIONS"
  | `${number}`;

/**
 * An error line: a failure the helper went on after, or a state line that
 * says from which snapshot on a side cannot be told, or is whole again.
 *
 * @public
 */
export interface ErrorMessage {
  /** Always "error". */
  type: "error";
  /** What failed, for programs; absent on some lines. */
  code?: HelperErrorCode;
  /** What failed, for people: the failed call and the system's words. Not to be parsed. */
  message: string;
}

/**
 * The members of the snapshot line alone, without the client's annotations:
 * what the schema file `snapshot.schema.json` describes.
 *
 * @public
 */
export function lineOf(snapshot: SnapshotMessage): SnapshotMessage {
  const line: SnapshotMessage = { type: "snapshot", mic: snapshot.mic };
  if (snapshot.appWindows !== undefined) line.appWindows = snapshot.appWindows;
  return line;
}

export type HelperMessage = HelloMessage | SnapshotMessage | ErrorMessage;

/** A line that is a message, one of a type this client does not know, or not a message. */
export type ParsedLine =
  | { kind: "message"; message: HelperMessage }
  | { kind: "unknown"; type: string }
  | { kind: "bad"; reason: string };

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isPid(value: unknown): value is number {
  return Number.isInteger(value) && (value as number) >= -2147483648 && (value as number) <= 2147483647;
}

function micEntry(value: unknown): MicEntry | string {
  if (!isObject(value)) return "a mic entry is not an object";
  const { pid, bundleId, name } = value;
  if (!isPid(pid) || pid < 0) return "a mic entry has no valid pid";
  if (typeof bundleId !== "string" || bundleId === "") return "a mic entry has no bundleId";
  if (name !== undefined && typeof name !== "string") return "a mic entry's name is not a string";
  return name === undefined ? { pid, bundleId } : { pid, bundleId, name };
}

function windowEntry(value: unknown): WindowEntry | string {
  if (!isObject(value)) return "an appWindows entry is not an object";
  const { pid, bundleId, count } = value;
  if (!isPid(pid)) return "an appWindows entry has no valid pid";
  if (typeof bundleId !== "string" || bundleId === "") return "an appWindows entry has no bundleId";
  if (!Number.isInteger(count) || (count as number) < 1) return "an appWindows entry's count is not a positive integer";
  return { pid, bundleId, count: count as number };
}

// Maps `items` through `entry`; the first problem, if any, as a string.
function entries<T>(items: unknown, name: string, entry: (v: unknown) => T | string): T[] | string {
  if (!Array.isArray(items)) return `"${name}" is not an array`;
  const out: T[] = [];
  for (const item of items) {
    const e = entry(item);
    if (typeof e === "string") return e;
    out.push(e);
  }
  return out;
}

function snapshot(value: Json, bytes: number): ParsedLine {
  if (bytes > MAX_SNAPSHOT_BYTES)
    return { kind: "bad", reason: `a snapshot line of ${bytes} bytes, over the limit of ${MAX_SNAPSHOT_BYTES}` };
  const mic = entries(value.mic, "mic", micEntry);
  if (typeof mic === "string") return { kind: "bad", reason: mic };
  const message: SnapshotMessage = { type: "snapshot", mic };
  if (value.appWindows !== undefined) {
    const windows = entries(value.appWindows, "appWindows", windowEntry);
    if (typeof windows === "string") return { kind: "bad", reason: windows };
    message.appWindows = windows;
  }
  return { kind: "message", message };
}

function hello(value: Json): ParsedLine {
  const { protocol, helper, helperVersion } = value;
  if (!Number.isInteger(protocol)) return { kind: "bad", reason: "a hello line without a protocol number" };
  if (typeof helper !== "string" || typeof helperVersion !== "string")
    return { kind: "bad", reason: "a hello line without helper or helperVersion" };
  return { kind: "message", message: { type: "hello", protocol: protocol as number, helper, helperVersion } };
}

function error(value: Json): ParsedLine {
  const { code, message } = value;
  if (typeof message !== "string") return { kind: "bad", reason: "an error line without a message" };
  if (code !== undefined && typeof code !== "string") return { kind: "bad", reason: "an error line's code is not a string" };
  // A code this client does not list passes on as it came: the list may grow.
  const out: ErrorMessage =
    code === undefined ? { type: "error", message } : { type: "error", code: code as HelperErrorCode, message };
  return { kind: "message", message: out };
}

/** The protocol's numbers: its version, and the most bytes of a snapshot line without its LF. */
export const limits = { protocol: 1, snapshotBytes: 60000 } as const;
const MAX_SNAPSHOT_BYTES = limits.snapshotBytes;

/**
 * One line of the helper's output (without its LF) as a message. Never throws.
 * Members this client does not know are dropped; a line of a type it does not
 * know is "unknown", as later helpers may add types. The helper writes
 * printable ASCII only (other text is escaped), and no snapshot longer than
 * MAX_SNAPSHOT_BYTES: a line that breaks either is bad.
 */
export function parseLine(line: string): ParsedLine {
  const outside = line.search(/[^\x20-\x7e]/);
  if (outside >= 0)
    return { kind: "bad", reason: `a character outside printable ASCII at offset ${outside}` };
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return { kind: "bad", reason: "not JSON" };
  }
  if (!isObject(value)) return { kind: "bad", reason: "not a JSON object" };
  switch (value.type) {
    case "hello":
      return hello(value);
    case "snapshot":
      return snapshot(value, line.length);
    case "error":
      return error(value);
    default:
      if (typeof value.type !== "string") return { kind: "bad", reason: 'no string "type" member' };
      return { kind: "unknown", type: value.type };
  }
}

/** The poll request, with its LF. */
export const POLL_LINE = '{"type":"poll"}\n';
