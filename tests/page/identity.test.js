"use strict";

const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const { withPage, closeBrowser, player } = require("./harness");

after(closeBrowser);

const INVITATION = "Paste your game key to join Halvane. Leave blank to launch offline.";
const BOTH_OR_NEITHER = "enter both the game key and a callsign, or leave both blank";

// What get_player_status at start does to the identity line and the CALLSIGN field.
const AT_START = [
  { name: "a stored identity", answer: player(true, "Nyx"), identity: "Operator Nyx is cleared to join Halvane.", field: "Nyx" },
  { name: "a stored key with an empty name", answer: player(true, ""), identity: INVITATION, field: "" },
  { name: "no stored key", answer: player(false, "Nyx"), identity: INVITATION, field: "" },
  { name: "a failed status", answer: { err: "read player config: Permission denied (os error 13)" }, identity: INVITATION, field: "" },
];

for (const c of AT_START) {
  test(`identity at start: ${c.name}`, async () => {
    await withPage({ answers: { get_player_status: c.answer } }, async (l) => {
      // A failed identity status is not shown anywhere; the check's outcome stands in the chip.
      await l.expect({ identity: c.identity, name: c.field, chip: "NO CLIENT" });
    });
  });
}

// SAVE OPERATOR: the fields typed, the stored state, and what follows.
const SAVES = [
  {
    name: "both blank with a stored key only refreshes the identity",
    stored: player(true, "Nyx"),
    fields: { key: "  ", name: "" },
    calls: ["get_player_status"],
    shows: { chip: "NO CLIENT", identity: "Operator Nyx is cleared to join Halvane.", key: "  " },
  },
  {
    name: "both blank with no stored key is refused by the page",
    stored: player(false),
    fields: { key: "", name: " " },
    calls: [],
    shows: { chip: "ERROR", chipClass: "status-chip err", identity: BOTH_OR_NEITHER, name: " " },
  },
  {
    name: "a key without a callsign is refused by the page",
    stored: player(true, "Nyx"),
    fields: { key: "kvt_game_abc", name: "  " },
    calls: [],
    shows: { chip: "ERROR", identity: BOTH_OR_NEITHER, key: "kvt_game_abc", name: "  " },
  },
  {
    name: "a callsign without a key is refused by the page",
    stored: player(false),
    fields: { key: "", name: "Nyx" },
    calls: [],
    shows: { chip: "ERROR", identity: BOTH_OR_NEITHER, name: "Nyx" },
  },
  {
    name: "a rejected save keeps both fields",
    stored: player(false),
    save: { err: "display name must be 3-20 characters of letters, numbers, '_' or '-'" },
    fields: { key: "kvt_game_abc", name: "N!" },
    calls: ["save_player_config"],
    shows: {
      chip: "ERROR",
      chipClass: "status-chip err",
      identity: "display name must be 3-20 characters of letters, numbers, '_' or '-'",
      key: "kvt_game_abc",
      name: "N!",
    },
  },
  {
    name: "a successful save empties the key and shows the stored name",
    stored: [player(false), player(true, "Nyx_07")],
    fields: { key: "  kvt_game_abc ", name: " Nyx_07  " },
    calls: ["save_player_config", "get_player_status"],
    shows: {
      chip: "OPERATOR SAVED",
      chipClass: "status-chip ok",
      identity: "Operator Nyx_07 is cleared to join Halvane.",
      key: "",
      name: "Nyx_07",
    },
  },
];

for (const c of SAVES) {
  test(`SAVE OPERATOR: ${c.name}`, async () => {
    const answers = { get_player_status: c.stored, save_player_config: c.save || { ok: null } };
    await withPage({ answers }, async (l) => {
      await l.fill(c.fields);
      const before = (await l.commands()).length;
      await l.click("btn-save-id");
      const calls = (await l.commands()).slice(before);
      assert.deepStrictEqual(calls.map((x) => x.name), c.calls);
      const save = calls.find((x) => x.name === "save_player_config");
      if (save) {
        // Trimmed on both sides, and the button is disabled while the program answers.
        assert.deepStrictEqual(save.args, { gameKey: c.fields.key.trim(), displayName: c.fields.name.trim() });
        assert.equal(save.at.saveDisabled, true);
      }
      await l.expect({ ...c.shows, saveDisabled: false });
    });
  });
}
