// Reading one snapshot: which apps hold the microphone, how many windows each
// has, and whether that looks like a call. Pure functions of the snapshot.
//
// "mic" and "appWindows" are joined by identity, never by pid: the window of
// an app often belongs to another process than the one that records (a
// browser's window and its audio helper). An app owns the processes whose
// identifiers nest under its own: the same identifier, or the app's
// identifier followed by "." and more, without regard to letter case.

import type { MicEntry, SnapshotMessage, WindowEntry } from "./messages";

/** True when the app `owner` owns a process whose identifier is `holder`. */
export function owns(owner: string, holder: string): boolean {
  const o = owner.normalize("NFC").toLowerCase();
  const h = holder.normalize("NFC").toLowerCase();
  return h === o || (h.startsWith(o) && h.charAt(o.length) === ".");
}

/** An app with at least one process capturing audio input. */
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
 */
export function micApps(snapshot: SnapshotMessage): MicApp[] {
  const known = snapshot.appWindows !== undefined;
  const byWindowId = new Map<string, WindowEntry[]>();
  const windowIds = new Map<string, string>();
  for (const w of snapshot.appWindows ?? []) {
    const key = w.bundleId.toLowerCase();
    if (!byWindowId.has(key)) {
      byWindowId.set(key, []);
      windowIds.set(key, w.bundleId);
    }
    byWindowId.get(key)!.push(w);
  }
  const apps = new Map<string, MicApp>();
  for (const m of snapshot.mic) {
    const windowKey = owner(m, windowIds);
    const key = windowKey ?? m.bundleId.toLowerCase();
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
 * Whether `snapshot` shows a call under way: an app holds the microphone and
 * has a counted window on screen. Undefined when the microphone is in use and
 * the window counts are not known. A snapshot says nothing of what the helper
 * could not read: after an audio-server error line an empty "mic" may be
 * wrong too.
 */
export function callUnderWay(snapshot: SnapshotMessage): boolean | undefined {
  const apps = micApps(snapshot);
  if (apps.some((a) => (a.windows ?? 0) > 0)) return true;
  if (apps.length > 0 && snapshot.appWindows === undefined) return undefined;
  return false;
}
