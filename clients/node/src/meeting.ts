// The meeting-app rule, the same as the helper's (src/rules/app_windows.cc):
// which identities are meeting apps, whose windows the helper lists whether
// or not anything records. The data is a copy of the helper's; the tests hold
// both to tests/data/shared_rules.json.

import { endsCharacter, lowerIdentity } from "./identity";

// Identities that begin with these, without regard to case, on every
// platform.
export const MEETING_PREFIXES: readonly string[] = ["us.zoom.", "com.microsoft.teams"];

// Linux: native executables and Flatpak app ids outside those domains,
// matched byte for byte.
export const LINUX_MEETING_APPS: readonly string[] = [
  "zoom",
  "ZoomLauncher",
  "teams",
  "teams-insiders",
  "teams-for-linux",
  "com.github.IsmaelMartinez.teams_for_linux",
];

// Windows: executable file names and package family names, matched with
// A-Z case folded, as Windows compares file names.
export const WINDOWS_MEETING_APPS: readonly string[] = [
  "Zoom.exe",
  "CptHost.exe",
  "ms-teams.exe",
  "MSTeams_8wekyb3d8bbwe",
  "Teams.exe",
];

// A-Z folded to a-z, nothing else.
function foldAscii(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

/**
 * Whether `id` (a `bundleId` of a snapshot) is a meeting app by the helper's
 * rule on `platform` (default: this one): an identity that begins with
 * `us.zoom.` or `com.microsoft.teams` without regard to case; on Linux also
 * the native names of those apps (`zoom`, `teams-for-linux`, ...); on Windows
 * also their executable and package names (`Zoom.exe`, `ms-teams.exe`,
 * `MSTeams_8wekyb3d8bbwe`, ...). Tells "a meeting app is open" from "a
 * recorder has a window".
 *
 * @public
 */
export function isMeetingApp(id: string, platform: string = process.platform): boolean {
  if (platform === "linux" && LINUX_MEETING_APPS.includes(id)) return true;
  if (platform === "win32" && WINDOWS_MEETING_APPS.some((app) => foldAscii(app) === foldAscii(id))) return true;
  const lowered = lowerIdentity(id);
  return MEETING_PREFIXES.some((prefix) => lowered.startsWith(prefix) && endsCharacter(lowered, prefix.length));
}
