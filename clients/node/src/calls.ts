// Reading one snapshot: which apps hold the microphone, how many windows each
// has, and whether that looks like a call. Pure functions of the snapshot.
//
// "mic" and "appWindows" are joined by identity, never by pid: the window of
// an app often belongs to another process than the one that records (a
// browser's window and its audio helper). An app owns the processes whose
// identifiers nest under its own: the same identifier, or the app's
// identifier followed by "." and more, without regard to letter case. Case
// is dropped character by character with Unicode's simple lower-case mapping
// (no context, no locale), so that an identifier's lower-case form is the
// lower-case forms of its pieces and nesting survives it; texts compare in
// NFC and a prefix must end where a user-perceived character ends. The helper
// compares by the same rule (docs/protocol.md, "Identity").

import { performance } from "node:perf_hooks";

import { endsCharacter, lowerIdentity as lower } from "./identity";
import type { MicEntry, SnapshotMessage, WindowEntry } from "./messages";

/**
 * True when the app `owner` owns a process whose identifier is `holder`: the
 * same identity, or one nested under it (`owner` followed by "." and more),
 * without regard to letter case, as the helper joins them.
 *
 * @public
 */
export function owns(owner: string, holder: string): boolean {
  const o = lower(owner);
  const h = lower(holder);
  if (h === o) return true;
  const nested = `${o}.`;
  return h.startsWith(nested) && endsCharacter(h, nested.length);
}

/**
 * An app with at least one process capturing audio input.
 *
 * @public
 */
export interface MicApp {
  /** The app's identity: the owning window entry's bundleId, else the recording process's own. */
  bundleId: string;
  /** The name of its first recording process that has one. */
  name?: string;
  /** The recording processes, ascending. */
  micPids: number[];
  /** The processes that own its counted windows, ascending. */
  windowPids: number[];
  /** Its counted windows; undefined when the snapshot has no "appWindows" (not known). */
  windows: number | undefined;
}

// The window identity that owns `m` most closely (the longest one), if any.
function owner(m: MicEntry, windowIds: Map<string, string>): string | undefined {
  let best: string | undefined;
  for (const [key, id] of windowIds) {
    if (owns(id, m.bundleId) && (best === undefined || key.length > best.length)) best = key;
  }
  return best;
}

/**
 * The apps holding the microphone in `snapshot`, each with its windows, in
 * the order of their first recording process.
 *
 * @public
 */
export function micApps(snapshot: SnapshotMessage): MicApp[] {
  const known = snapshot.appWindows !== undefined;
  const byWindowId = new Map<string, WindowEntry[]>();
  const windowIds = new Map<string, string>();
  for (const w of snapshot.appWindows ?? []) {
    const key = lower(w.bundleId);
    if (!byWindowId.has(key)) {
      byWindowId.set(key, []);
      windowIds.set(key, w.bundleId);
    }
    byWindowId.get(key)!.push(w);
  }
  const apps = new Map<string, MicApp>();
  for (const m of snapshot.mic) {
    const windowKey = owner(m, windowIds);
    const key = windowKey ?? lower(m.bundleId);
    let app = apps.get(key);
    if (!app) {
      const windows = windowKey ? byWindowId.get(windowKey)! : [];
      app = {
        bundleId: windowKey ? windowIds.get(windowKey)! : m.bundleId,
        micPids: [],
        windowPids: windows.map((w) => w.pid).sort((a, b) => a - b),
        windows: known ? windows.reduce((sum, w) => sum + w.count, 0) : undefined,
      };
      apps.set(key, app);
    }
    app.micPids.push(m.pid);
    if (app.name === undefined && m.name !== undefined) app.name = m.name;
  }
  for (const app of apps.values()) app.micPids.sort((a, b) => a - b);
  return [...apps.values()];
}

/**
 * Identities of system services that open the microphone for a moment
 * (speech and assistant services, the sound-effect player on combined input
 * and output devices, the audio server's own streams) on `platform`, in the
 * helper's identities (bundle ids on macOS, executable names and Flatpak ids
 * on Linux, package family and executable names on Windows). Processes these
 * identities own are never taken for a call unless the host says otherwise.
 *
 * @public
 */
export function systemServices(platform: string = process.platform): string[] {
  switch (platform) {
    case "darwin":
      return [
        "com.apple.corespeechd", // voice trigger and dictation
        "com.apple.assistantd", // Siri
        "com.apple.Siri",
        "com.apple.SpeechRecognitionCore", // speech recognition, and its daemon nested under it
        "com.apple.accessibility.heard", // Sound Recognition
        "com.apple.audio.systemsoundserverd", // system sounds on a combined input/output device
      ];
    case "win32":
      return [
        "sapisvr.exe", // Windows Speech Recognition
        "VoiceAccess.exe", // Voice access
        "Microsoft.549981C3F5F10_8wekyb3d8bbwe", // Cortana
      ];
    case "linux":
      return ["pipewire", "pulseaudio"]; // the audio server's own streams (loopback, echo cancelling)
    default:
      return [];
  }
}

/**
 * Which recording processes are not taken for a call.
 *
 * @public
 */
export interface CallOptions {
  /**
   * The host's own processes: their recording is the host's, not a call. In
   * Electron, `app.getAppMetrics().map((m) => m.pid)` (the app records in its
   * audio service process, not its main process). A function is asked anew
   * at each snapshot.
   */
  hostPids?: Iterable<number> | (() => Iterable<number>);
  /** Identities of the host's own app; the processes they own (nested identities too) are left out. */
  hostIdentities?: readonly string[];
  /** Identities of services that are never a call. Default: systemServices() for this platform; [] keeps them all. */
  ignore?: readonly string[];
}

/** `snapshot` without the recording processes that `options` leave out. */
export function withoutHost(snapshot: SnapshotMessage, options: CallOptions = {}): SnapshotMessage {
  const pids = typeof options.hostPids === "function" ? options.hostPids() : options.hostPids;
  const skipPids = new Set(pids ?? []);
  const skipIds = [...(options.hostIdentities ?? []), ...(options.ignore ?? systemServices())];
  const mic = snapshot.mic.filter((m) => !skipPids.has(m.pid) && !skipIds.some((id) => owns(id, m.bundleId)));
  return mic.length === snapshot.mic.length ? snapshot : { ...snapshot, mic };
}

/**
 * Whether `snapshot` shows a call under way.
 *
 * What counts: any app that holds the microphone and has at least one counted
 * window on screen, whatever the app: a meeting app, a browser, and also a
 * voice recorder with its window open. Narrow it with {@link isMeetingApp}
 * (over {@link micApps}) when only meeting apps should count. Recording
 * processes that `options` leave out (the host's own, system services) do not
 * count.
 *
 * True when such an app is seen. Undefined ("cannot tell") when no such app
 * is seen and a side that matters is unknown: the microphone side cannot be
 * told (`micUnknown`: the helper's microphone answer rests on a failure, so
 * an empty "mic" is not "nobody"), or an app records and the window counts
 * are absent or partial (`windowsPartial`) with no window of it. False
 * otherwise.
 *
 * @public
 */
export function callUnderWay(snapshot: SnapshotMessage, options: CallOptions = {}): boolean | undefined {
  const apps = micApps(withoutHost(snapshot, options));
  if (apps.some((a) => (a.windows ?? 0) > 0)) return true;
  if (snapshot.micUnknown) return undefined;
  if (apps.length > 0 && (snapshot.appWindows === undefined || snapshot.windowsPartial)) return undefined;
  return false;
}

/**
 * The tracker's delays, and which recording processes are not taken for a call.
 *
 * @public
 */
export interface CallTrackerOptions extends CallOptions {
  /** How long callUnderWay must hold before the tracker says true. Default 0. */
  minDurationMs?: number;
  /** How long callUnderWay must fail to hold before the tracker says false again. Default 0. */
  graceMs?: number;
  /** A monotonic clock in milliseconds. Default performance.now. */
  now?: () => number;
}

/**
 * {@link callUnderWay} over time, without flicker: true once a call has lasted
 * minDurationMs, false again once it has been gone for graceMs. A snapshot
 * whose answer is not known neither starts nor stops either clock. Fed each
 * snapshot with update(); current() answers again with the last one at the
 * present time, for a host that wants the change without waiting for the
 * next snapshot.
 *
 * @public
 */
export class CallTracker {
  private readonly minDurationMs: number;
  private readonly graceMs: number;
  private readonly now: () => number;
  private inCall = false;
  private last: boolean | undefined = false;
  // When the present run of true (or of false, during a call) began.
  private since: number | undefined;

  /** A tracker that says false until a call has lasted `options.minDurationMs`. */
  constructor(private readonly options: CallTrackerOptions = {}) {
    this.minDurationMs = options.minDurationMs ?? 0;
    this.graceMs = options.graceMs ?? 0;
    this.now = options.now ?? (() => performance.now());
  }

  /**
   * The answer after `snapshot`: true, false, or undefined while not in a
   * call and {@link callUnderWay} cannot tell (a side that matters is
   * unknown). During a call, a snapshot that cannot tell keeps it true: the
   * grace period's clock runs on.
   */
  update(snapshot: SnapshotMessage): boolean | undefined {
    const raw = callUnderWay(snapshot, this.options);
    // The first answer towards a change starts its clock, one away from it
    // stops it; "not known" does neither.
    if (raw !== undefined) {
      const towards = raw !== this.inCall;
      if (!towards) this.since = undefined;
      else if (this.since === undefined) this.since = this.now();
    }
    this.last = raw;
    return this.current();
  }

  /** The answer for the last snapshot at the present time. */
  current(): boolean | undefined {
    if (this.since !== undefined && this.now() - this.since >= (this.inCall ? this.graceMs : this.minDurationMs)) {
      this.inCall = !this.inCall;
      this.since = undefined;
    }
    if (this.inCall) return true;
    return this.last === undefined ? undefined : false;
  }
}
