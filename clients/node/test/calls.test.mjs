// Joining "mic" and "appWindows" by identity, and the call recipe.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { CallTracker, callUnderWay, isMeetingApp, micApps, owns, systemServices } from "vesk-detect";
import { LINUX_MEETING_APPS, MEETING_PREFIXES, WINDOWS_MEETING_APPS } from "../dist/cjs/meeting.js";
import { goldenOutput, repo } from "./support.mjs";

test("the meeting-app rule is the helper's: the same data, and the same answers on the shared cases", () => {
  const { meetingApps } = JSON.parse(readFileSync(path.join(repo, "tests/data/shared_rules.json"), "utf8"));
  assert.deepEqual([MEETING_PREFIXES, LINUX_MEETING_APPS, WINDOWS_MEETING_APPS],
    [meetingApps.prefixes, meetingApps.linux, meetingApps.windows]);
  assert.ok(meetingApps.cases.length > 0);
  for (const c of meetingApps.cases)
    for (const platform of ["darwin", "linux", "win32"])
      assert.equal(isMeetingApp(c.id, platform), c[platform], `${JSON.stringify(c.id)} on ${platform}`);
  assert.equal(isMeetingApp("us.zoom.xos"), true, "this platform by default");
});

test("an app owns its own identity and those nested under it, by the cases the helper's tests read too", () => {
  const cases = JSON.parse(readFileSync(path.join(repo, "tests/data/shared_rules.json"), "utf8")).owns;
  assert.ok(cases.length > 0);
  for (const { owner, holder, owns: expected, why } of cases)
    assert.equal(owns(owner, holder), expected, `${JSON.stringify(owner)} ${JSON.stringify(holder)}: ${why}`);
  // Windows and recorders of one identity, written in other cases, are one app.
  const s = { type: "snapshot", mic: [{ pid: 2, bundleId: "\u0130x" }], appWindows: [{ pid: 1, bundleId: "IX", count: 1 }] };
  assert.deepEqual(micApps(s), [{ bundleId: "IX", micPids: [2], windowPids: [1], windows: 1 }]);
});

const mic = (pid, bundleId, name) => (name ? { pid, bundleId, name } : { pid, bundleId });
const win = (pid, bundleId, count) => ({ pid, bundleId, count });

test("microphone users are joined to the windows of the app that owns them, never by pid", () => {
  const cases = [
    {
      why: "a browser records in a helper process; its window belongs to the main process",
      snapshot: { mic: [mic(5208, "com.google.Chrome.helper", "Chrome Helper")],
        appWindows: [win(5190, "com.google.Chrome", 2), win(7340, "com.microsoft.teams2", 1)] },
      apps: [{ bundleId: "com.google.Chrome", name: "Chrome Helper", micPids: [5208], windowPids: [5190], windows: 2 }],
      call: true,
    },
    {
      why: "the closest owner wins; one app's processes are summed",
      snapshot: { mic: [mic(30, "org.example.app.audio"), mic(20, "org.example.app")],
        appWindows: [win(10, "org.example", 1), win(11, "org.example.APP", 2), win(12, "org.example.app", 3)] },
      apps: [{ bundleId: "org.example.APP", micPids: [20, 30], windowPids: [11, 12], windows: 5 }],
      call: true,
    },
    {
      why: "a recorder with no window: no call",
      snapshot: { mic: [mic(3404, "pacat", "parecord")], appWindows: [win(4120, "zoom", 1)] },
      apps: [{ bundleId: "pacat", name: "parecord", micPids: [3404], windowPids: [], windows: 0 }],
      call: false,
    },
    {
      why: "window counts not known: the answer is unknown, not no",
      snapshot: { mic: [mic(4120, "us.zoom.xos")] },
      apps: [{ bundleId: "us.zoom.xos", micPids: [4120], windowPids: [], windows: undefined }],
      call: undefined,
    },
    {
      why: "a meeting app's windows without the microphone: no call",
      snapshot: { mic: [], appWindows: [win(4120, "us.zoom.xos", 2)] },
      apps: [],
      call: false,
    },
    {
      why: "a partial list without the recorder's windows: not known, as they may be the unseen ones",
      snapshot: { mic: [mic(4120, "us.zoom.xos")], appWindows: [win(7340, "com.microsoft.teams2", 1)], windowsPartial: true },
      apps: [{ bundleId: "us.zoom.xos", micPids: [4120], windowPids: [], windows: 0 }],
      call: undefined,
    },
    {
      why: "a partial list with a window of the recorder's app: a call",
      snapshot: { mic: [mic(4120, "us.zoom.xos")], appWindows: [win(4120, "us.zoom.xos", 1)], windowsPartial: true },
      apps: [{ bundleId: "us.zoom.xos", micPids: [4120], windowPids: [4120], windows: 1 }],
      call: true,
    },
    {
      why: "a partial list and nobody recording: no call",
      snapshot: { mic: [], appWindows: [], windowsPartial: true },
      apps: [],
      call: false,
    },
  ];
  for (const { why, snapshot, apps, call } of cases) {
    const s = { type: "snapshot", ...snapshot };
    assert.deepEqual(micApps(s), apps, why);
    assert.equal(callUnderWay(s), call, why);
  }
});

test("the golden snapshots read as expected", () => {
  const calls = goldenOutput()
    .map((l) => JSON.parse(l))
    .filter((m) => m.type === "snapshot" && m.appWindows && m.mic.length > 0)
    .map((m) => [m.mic.map((e) => e.bundleId).join(), callUnderWay(m)]);
  assert.deepEqual(calls, [
    ["us.zoom.xos", true],
    ["com.microsoft.teams2", true],
    ["com.google.Chrome.helper", true],
    ["com.apple.WebKit.GPU", false],
    ["com.example.recorder", true],
  ]);
});

const zoomWindow = win(4100, "us.zoom.xos", 1);

test("the host's own processes and identities, and system services, are not calls", () => {
  const electron = { mic: [mic(812, "com.example.host.helper", "Host Helper (Audio)")],
    appWindows: [win(800, "com.example.host", 1), zoomWindow] };
  const cases = [
    ["the host's audio service process, by pid", electron, { hostPids: [800, 812] }, false],
    ["its pids asked anew at each snapshot", electron, { hostPids: () => new Set([812]) }, false],
    ["the host by identity: its nested helper too", electron, { hostIdentities: ["com.example.host"] }, false],
    ["another app's pid list does not hide it", electron, { hostPids: [1] }, true],
    ["Siri listening while Zoom shows a window", { mic: [mic(300, "com.apple.assistantd")], appWindows: [zoomWindow] },
      { ignore: systemServices("darwin") }, false],
    ["speech recognition's daemon, nested under its identity", { mic: [mic(301, "com.apple.SpeechRecognitionCore.speechrecognitiond")] },
      { ignore: systemServices("darwin") }, false],
    ["Windows Speech Recognition, as Windows writes the name", { mic: [mic(302, "SAPISVR.EXE")] },
      { ignore: systemServices("win32") }, false],
    ["the audio server's own loopback on Linux", { mic: [mic(303, "pipewire")] }, { ignore: systemServices("linux") }, false],
    ["a host that counts every service", { mic: [mic(300, "com.apple.assistantd")] }, { ignore: [] }, undefined],
    ["a mic side that cannot be told: an empty mic is not \"nobody\"", { mic: [], appWindows: [zoomWindow], micUnknown: true },
      {}, undefined],
    ["a mic side that cannot be told still shows the call it sees", { mic: [mic(4120, "us.zoom.xos")], appWindows: [zoomWindow], micUnknown: true },
      {}, true],
    ["a list of the host's own replaces the default", { mic: [mic(304, "org.example.dictation")], appWindows: [win(304, "org.example.dictation", 1)] },
      { ignore: ["org.example.dictation"] }, false],
  ];
  for (const [why, snapshot, options, call] of cases)
    assert.equal(callUnderWay({ type: "snapshot", ...snapshot }, options), call, why);
  for (const platform of ["darwin", "win32", "linux"]) assert.ok(systemServices(platform).length > 0, platform);
  assert.deepEqual(systemServices("aix"), []);
  assert.deepEqual(systemServices(), systemServices(process.platform));
});

test("a call must last minDurationMs to count, and be gone graceMs to end", () => {
  let now = 0;
  const tracker = new CallTracker({ minDurationMs: 2000, graceMs: 5000, now: () => now });
  const inCall = { type: "snapshot", mic: [mic(4120, "us.zoom.xos")], appWindows: [zoomWindow] };
  const quiet = { type: "snapshot", mic: [], appWindows: [zoomWindow] };
  const unknown = { type: "snapshot", mic: [mic(4120, "us.zoom.xos")] };
  // [time, snapshot or "current", answer]
  const steps = [
    [0, quiet, false],
    [100, unknown, undefined],
    [200, inCall, false], // a blip of the microphone...
    [1000, quiet, false], // ...is no call
    [3000, inCall, false],
    [4999, "current", false],
    [5000, "current", true], // 2 s after it began
    [6000, quiet, true], // a gap...
    [7000, inCall, true], // ...that closes within the grace period
    [8000, quiet, true],
    [10000, unknown, true], // not known: the gap's clock runs on
    [12999, quiet, true],
    [13000, "current", false], // 5 s after it ended
    [13500, unknown, undefined],
    [14000, inCall, false],
  ];
  for (const [at, snapshot, expected] of steps) {
    now = at;
    assert.equal(snapshot === "current" ? tracker.current() : tracker.update(snapshot), expected, `at ${at}`);
  }
  const plain = new CallTracker({ now: () => now });
  assert.equal(plain.update(inCall), true, "no delays by default");
  assert.equal(plain.update(quiet), false);
  const host = new CallTracker({ hostIdentities: ["us.zoom.xos"], now: () => now });
  assert.equal(host.update(inCall), false, "the tracker applies the exclusions too");
});
