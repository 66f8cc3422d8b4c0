// Joining "mic" and "appWindows" by identity, and the call recipe.
import assert from "node:assert/strict";
import { test } from "node:test";

import { callUnderWay, micApps, owns } from "vesk-detect";
import { goldenOutput } from "./support.mjs";

test("an app owns its own identity and those nested under it", () => {
  const cases = [
    ["com.google.Chrome", "com.google.Chrome.helper", true],
    ["COM.GOOGLE.CHROME", "com.google.chrome.helper", true],
    ["zoom", "zoom", true],
    ["com.google.Chr", "com.google.Chrome.helper", false],
    ["com.google.Chrome.helper.Renderer", "com.google.Chrome.helper", false],
    ["com.apple.Safari", "com.apple.WebKit.GPU", false],
  ];
  for (const [owner, holder, expected] of cases) assert.equal(owns(owner, holder), expected, `${owner} ${holder}`);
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
