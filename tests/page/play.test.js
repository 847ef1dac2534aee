"use strict";

const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const { withPage, closeBrowser, status, check, player } = require("./harness");

after(closeBrowser);

const MiB = 1024 * 1024;
const progress = (percent, done, total) => ["download-progress", { percent, bytes_done: done, bytes_total: total }];

// The calls PLAY made, each with the page as it was when the call went out.
async function playCalls(l, before) {
  return (await l.commands()).slice(before).map((c) => ({ name: c.name, args: c.args, at: c.at }));
}

test("PLAY with a launcher update runs the installer and nothing else", async () => {
  await withPage(
    {
      answers: { check_for_updates: check(true, true), get_status: status(true), apply_launcher_update: { hold: true } },
    },
    async (l) => {
      const before = (await l.commands()).length;
      await l.click("btn-play");
      const [apply] = await playCalls(l, before);
      assert.equal(apply.name, "apply_launcher_update");
      assert.deepStrictEqual(apply.args, {});
      assert.deepStrictEqual(
        [apply.at.chip, apply.at.playDisabled, apply.at.checkDisabled, apply.at.progressHidden],
        ["UPDATING LAUNCHER…", true, true, true],
      );

      await l.emit("launcher-update-progress", { percent: 64, bytes_done: 640, bytes_total: 1000 });
      await l.expect({ progressHidden: false, progressLabel: "UPDATING LAUNCHER", progressPct: "64%" });

      // If the page still runs when the answer comes, the update is no longer pending.
      await l.release("apply_launcher_update", { ok: null });
      assert.deepStrictEqual((await playCalls(l, before)).map((c) => c.name), ["apply_launcher_update", "get_status"]);
      await l.expect({
        chip: "LAUNCHER UPDATE",
        chipClass: "status-chip ok",
        play: "UPDATE & PLAY",
        playDisabled: false,
        checkDisabled: false,
        progressHidden: false,
      });
    },
  );
});

test("PLAY downloads the client update, then launches offline without an identity", async () => {
  await withPage(
    {
      answers: {
        check_for_updates: check(false, true),
        get_status: [status(false), status(false), status(true)],
        download_client: { ok: null, events: [progress(50, 5 * MiB, 10 * MiB), progress(100, 10 * MiB, 10 * MiB)] },
      },
    },
    async (l) => {
      // A stored callsign in the field is not sent without a typed key.
      await l.fill({ name: "Nyx" });
      const before = (await l.commands()).length;
      await l.click("btn-play");
      const calls = await playCalls(l, before);
      assert.deepStrictEqual(calls.map((c) => c.name), ["download_client", "launch_game", "get_player_status", "get_status"]);
      const [download, launch] = calls;
      assert.deepStrictEqual(download.args, {});
      assert.deepStrictEqual(
        [download.at.chip, download.at.playDisabled, download.at.checkDisabled, download.at.progressHidden],
        ["UPDATING CLIENT…", true, true, true],
      );
      assert.deepStrictEqual(launch.args, { gameKey: "", displayName: "" });
      // The progress block shown by the download is hidden again before the launch.
      assert.deepStrictEqual([launch.at.chip, launch.at.progressHidden], ["LAUNCHING…", true]);
      await l.expect({
        chip: "LAUNCHED",
        chipClass: "status-chip ok",
        play: "PLAY",
        playDisabled: false,
        checkDisabled: false,
        progressHidden: true,
        progressBytes: "10.0 MB / 10.0 MB",
      });
    },
  );
});

test("PLAY with a typed identity mints a ticket and clears the key", async () => {
  await withPage(
    {
      answers: {
        check_for_updates: check(false, true),
        get_status: [status(false), status(false), status(true)],
        get_player_status: [player(false), player(true, "Nyx")],
        download_client: { hold: true },
      },
    },
    async (l) => {
      await l.screenshot("start");
      await l.fill({ key: "  kvt_game_0123456789abcdef  ", name: " Nyx " });
      await l.click("btn-play");
      await l.emit("download-progress", { percent: 42, bytes_done: 441 * MiB, bytes_total: 1050 * MiB });
      await l.expect({ chip: "UPDATING CLIENT…", progressHidden: false, progressPct: "42%", progressBytes: "441.0 MB / 1.0 GB" });
      await l.page.waitForTimeout(250); // let the bar's width transition finish for the picture
      await l.screenshot("download");

      await l.release("download_client", { ok: null });
      const launch = (await l.commands()).find((c) => c.name === "launch_game");
      assert.deepStrictEqual(launch.args, { gameKey: "kvt_game_0123456789abcdef", displayName: "Nyx" });
      assert.equal(launch.at.chip, "MINTING TICKET…");
      await l.expect({
        chip: "LAUNCHED — JOINING HALVANE",
        chipClass: "status-chip ok",
        key: "",
        name: "Nyx",
        identity: "Operator Nyx is cleared to join Halvane.",
        play: "PLAY",
        playDisabled: false,
        checkDisabled: false,
      });
      await l.screenshot("launched");
    },
  );
});

// Which stage the chip names while the client is fetched, and which launch texts follow, from the
// flags and the fields.
const STAGES = [
  {
    name: "a stored key expects a ticket",
    answers: { check_for_updates: check(false, false), get_status: status(true), get_player_status: player(true, "Nyx") },
    fields: {},
    download: "PREPARING…",
    launch: { chip: "MINTING TICKET…", args: { gameKey: "", displayName: "" } },
    done: "LAUNCHED — JOINING HALVANE",
  },
  {
    name: "no client and nothing flagged installs it",
    answers: { check_for_updates: { err: "offline" }, get_status: [status(false), status(false), status(true)] },
    fields: { key: "kvt_game_x", name: "" },
    download: "INSTALLING CLIENT…",
    launch: { chip: "LAUNCHING…", args: { gameKey: "kvt_game_x", displayName: "" } },
    done: "LAUNCHED",
    // PLAY is disabled in this state, so the handler is run directly.
    direct: true,
  },
];

for (const s of STAGES) {
  test(`PLAY stages: ${s.name}`, async () => {
    await withPage({ answers: s.answers }, async (l) => {
      await l.fill(s.fields);
      const before = (await l.commands()).length;
      if (s.direct) {
        await l.page.evaluate(() => play()); // eslint-disable-line no-undef
        await l.settled();
      } else {
        await l.click("btn-play");
      }
      const [download, launch] = await playCalls(l, before);
      assert.equal(download.at.chip, s.download);
      assert.deepStrictEqual({ chip: launch.at.chip, args: launch.args }, s.launch);
      await l.expect({ chip: s.done, chipClass: "status-chip ok" });
    });
  });
}

// A rejection at each call of PLAY: the error in the chip and the blurb, the block hidden, the flags
// and the typed key kept, the buttons usable again.
const OOPS = {
  apply_launcher_update: "download failed: HTTP status client error (404 Not Found) for url (https://releases.example/setup.exe)",
  download_client: "sha256 mismatch: expected 00ff, got ab12",
  launch_game: "ticket mint rejected: invalid game key — check the key on your account page",
};
const REJECTIONS = [
  { at: "apply_launcher_update", check: check(true, false), play: "UPDATE LAUNCHER", calls: ["apply_launcher_update"] },
  { at: "download_client", check: check(false, true), play: "UPDATE & PLAY", calls: ["download_client"] },
  { at: "launch_game", check: check(false, true), play: "UPDATE & PLAY", calls: ["download_client", "launch_game"] },
  // Another launcher on the same data folder is updating the game: this one starts no client.
  {
    at: "download_client",
    text: "another launcher is updating the game — press PLAY again when it has finished",
    check: check(false, true),
    play: "UPDATE & PLAY",
    calls: ["download_client"],
  },
];

for (const r of REJECTIONS) {
  const text = r.text ?? OOPS[r.at];
  test(`PLAY rejected at ${r.at}: ${text}`, async () => {
    const answers = {
      check_for_updates: r.check,
      get_status: status(true),
      [r.at]: { err: text, events: [progress(30, 3, 10)] },
    };
    await withPage({ answers }, async (l) => {
      await l.fill({ key: "kvt_game_typed", name: "Nyx" });
      const before = (await l.commands()).length;
      await l.click("btn-play");
      assert.deepStrictEqual((await playCalls(l, before)).map((c) => c.name), r.calls);
      await l.expect({
        chip: text,
        chipClass: "status-chip err",
        blurb: text,
        progressHidden: true,
        key: "kvt_game_typed",
        name: "Nyx",
        play: r.play,
        playDisabled: false,
        checkDisabled: false,
      });
    });
  });
}
