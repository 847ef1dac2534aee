"use strict";

const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const { withPage, closeBrowser, status, check } = require("./harness");

after(closeBrowser);

const OFFLINE = "error sending request for url (https://releases.example/manifest.json): connection refused";
const LAUNCHER_BLURB = (v) =>
  `A launcher update is available (${v}). UPDATE LAUNCHER downloads, verifies, and installs it — the launcher will close and restart on the new version.`;

// Each case is the answer of the check at start and of get_status, and what the page shows after.
const CASES = [
  {
    name: "a launcher update comes before a client update; the headline keeps the running version",
    check: check(true, true, "0.2.0"),
    status: status(true),
    shows: {
      chip: "LAUNCHER UPDATE",
      chipClass: "status-chip ok",
      headline: "LAUNCHER — 0.1.9",
      blurb: LAUNCHER_BLURB("0.2.0"),
      play: "UPDATE LAUNCHER",
      playDisabled: false,
    },
  },
  {
    name: "a launcher update without a target version",
    check: check(true, false, ""),
    status: status(false),
    shows: { chip: "LAUNCHER UPDATE", blurb: LAUNCHER_BLURB("new version"), play: "UPDATE LAUNCHER", playDisabled: false },
  },
  {
    name: "a client update",
    check: check(false, true),
    status: status(false),
    shows: {
      chip: "UPDATE AVAILABLE",
      chipClass: "status-chip ok",
      blurb: "An update is available. Press PLAY to download, verify, and install.",
      play: "UPDATE & PLAY",
      playDisabled: false,
    },
  },
  {
    name: "nothing newer and a playable client",
    check: check(false, false),
    status: status(true),
    shows: {
      chip: "READY TO PLAY",
      chipClass: "status-chip ok",
      blurb: "The client is ready. Press PLAY to launch.",
      play: "PLAY",
      playDisabled: false,
    },
  },
  {
    name: "nothing newer and no client",
    check: check(false, false),
    status: status(false),
    shows: {
      chip: "NO CLIENT",
      chipClass: "status-chip err",
      blurb: "No client is installed and no update is available.",
      play: "PLAY",
      playDisabled: true,
    },
  },
  {
    name: "a status without a launcher version shows a question mark",
    check: check(false, false),
    status: { ok: { playable: true, launcher_version: "" } },
    shows: { headline: "LAUNCHER — ?", chip: "READY TO PLAY" },
  },
  {
    name: "a failed check while the client is playable",
    check: { err: OFFLINE },
    status: status(true),
    shows: {
      chip: "UPDATE CHECK FAILED",
      chipClass: "status-chip err",
      blurb: OFFLINE + " A verified client is already installed — PLAY will launch it.",
      play: "PLAY",
      playDisabled: false,
    },
  },
  {
    name: "a failed check with no playable client shows the error itself",
    check: { err: OFFLINE },
    status: status(false),
    shows: { chip: OFFLINE, chipClass: "status-chip err", blurb: OFFLINE, play: "PLAY", playDisabled: true },
  },
  {
    name: "a failed check keeps an earlier launcher update",
    check: [check(true, false), { err: OFFLINE }],
    status: status(false),
    again: true,
    shows: { chip: OFFLINE, chipClass: "status-chip err", play: "UPDATE LAUNCHER", playDisabled: false },
  },
  {
    name: "a failed check forgets an earlier client update",
    check: [check(false, true), { err: OFFLINE }],
    status: status(false),
    again: true,
    shows: { chip: OFFLINE, play: "PLAY", playDisabled: true },
  },
];

for (const c of CASES) {
  test(`check: ${c.name}`, async () => {
    await withPage({ answers: { check_for_updates: c.check, get_status: c.status } }, async (l) => {
      if (c.again) {
        await l.click("btn-check");
      }
      await l.expect({ ...c.shows, checkDisabled: false });
      // The check is followed by a fresh status, so playable is current before the outcome is shown.
      const names = (await l.commands()).map((call) => call.name);
      assert.equal(names[names.lastIndexOf("check_for_updates") + 1], "get_status");
    });
  });
}

test("CHECK FOR UPDATES disables PLAY while it runs and stays enabled itself", async () => {
  await withPage(
    { answers: { get_status: status(true), check_for_updates: [check(false, false), { hold: true }] } },
    async (l) => {
      await l.expect({ chip: "READY TO PLAY", playDisabled: false });
      await l.click("btn-check");
      await l.expect({ chip: "CHECKING…", chipClass: "status-chip", playDisabled: true, checkDisabled: false });
      await l.release("check_for_updates", check(false, true));
      await l.expect({ chip: "UPDATE AVAILABLE", play: "UPDATE & PLAY", playDisabled: false });
    },
  );
});
