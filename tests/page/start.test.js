"use strict";

const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const { openPage, withPage, closeBrowser, status, check } = require("./harness");

after(closeBrowser);

const INVITATION = "Paste your game key to join Halvane. Leave blank to launch offline.";

test("the markup alone shows the initial texts and states", async () => {
  await withPage({ bridge: false, script: false }, async (l) => {
    await l.expect({
      chip: "INITIALIZING",
      chipClass: "status-chip",
      headline: "CLIENT —",
      blurb: "Checking for updates…",
      identity: INVITATION,
      play: "PLAY",
      playDisabled: true,
      checkDisabled: false,
      saveDisabled: false,
      progressHidden: true,
      progressLabel: "DOWNLOADING",
      progressPct: "0%",
      progressFill: "",
      progressBytes: "0 / 0 B",
      key: "",
      name: "",
    });
    const doc = await l.page.evaluate(() => {
      const attrs = (el) => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
      const body = document.body;
      const last = body.lastElementChild;
      return {
        title: document.title,
        lang: document.documentElement.lang,
        key: attrs(document.getElementById("inp-key")),
        name: attrs(document.getElementById("inp-name")),
        captions: [...document.querySelectorAll("label.field > span.mono.key")].map((s) => s.textContent),
        wordmark: document.querySelector(".wordmark").textContent,
        lastScript: { tag: last.tagName, attrs: attrs(last) },
        fonts: document.querySelector('link[href*="family=Barlow"]').href,
        footer: [...document.querySelectorAll("footer.foot > span.mono.sub")].map((s) => s.textContent),
      };
    });
    assert.deepStrictEqual(doc.key, {
      type: "password",
      id: "inp-key",
      class: "mono",
      autocomplete: "off",
      spellcheck: "false",
      placeholder: "kvt_game_…",
    });
    assert.deepStrictEqual(doc.name, {
      type: "text",
      id: "inp-name",
      class: "mono",
      autocomplete: "off",
      spellcheck: "false",
      maxlength: "20",
      placeholder: "3-20 letters/numbers",
    });
    assert.deepStrictEqual(doc.captions, ["GAME KEY", "CALLSIGN"]);
    assert.equal(doc.wordmark, "VANTOR\u00a0QUELL");
    assert.equal(doc.title, "Vantor Quell");
    assert.equal(doc.lang, "en");
    // A classic script at the very end of the body, so every element exists when it runs.
    assert.deepStrictEqual(doc.lastScript, { tag: "SCRIPT", attrs: { src: "js/launcher.js" } });
    for (const family of ["Barlow:wght@400;500;600;700", "IBM+Plex+Mono:wght@400;500", "Teko:wght@400;500;600"]) {
      assert.ok(doc.fonts.includes("family=" + family), family);
    }
    assert.ok(doc.fonts.endsWith("display=swap"));
    assert.equal(doc.footer.length, 2);
    for (const text of doc.footer) {
      assert.equal(text, text.toUpperCase());
    }
    // The font service was asked and refused; nothing else left the page's own origin.
    assert.ok(l.blocked.length > 0 && l.blocked.every((u) => u.startsWith("https://fonts.")), l.blocked.join(" "));
  });
});

test("at start the calls go out in order, none waiting for another", async () => {
  const hold = { hold: true };
  await withPage(
    {
      answers: { get_status: hold, get_player_status: hold, check_for_updates: hold },
      listen: { "download-progress": "hold" },
    },
    async (l) => {
      const calls = await l.calls();
      assert.deepStrictEqual(
        calls.map((c) => c.name),
        ["listen:download-progress", "get_status", "get_player_status", "check_for_updates"],
      );
      assert.deepStrictEqual(calls.map((c) => c.args), [undefined, {}, {}, {}]);
      await l.expect({ chip: "CHECKING…", chipClass: "status-chip", play: "PLAY", playDisabled: true, checkDisabled: false });

      // The second subscription waits for the first.
      await l.release("listen:download-progress", { ok: 1 });
      assert.deepStrictEqual(await l.callNames(4), ["listen:launcher-update-progress"]);

      // An installed client can be launched before the check ends.
      await l.release("get_status", status(true));
      await l.expect({ headline: "LAUNCHER — 0.1.9", chip: "CHECKING…", play: "PLAY", playDisabled: false });

      await l.release("check_for_updates", check(false, false));
      assert.deepStrictEqual(await l.callNames(5), ["get_status"]);
      await l.release("get_status", status(true));
      await l.expect({ chip: "READY TO PLAY", chipClass: "status-chip ok", playDisabled: false });
    },
  );
});

test("a failed get_status shows STATUS ERROR and leaves the headline and PLAY alone", async () => {
  await withPage({ answers: { get_status: { err: "boom" }, check_for_updates: { hold: true } } }, async (l) => {
    await l.expect({ chip: "STATUS ERROR", chipClass: "status-chip err", headline: "CLIENT —", play: "PLAY", playDisabled: true });
  });
});

test("a failed first subscription leaves the second unmade and the page working", async () => {
  await withPage({ listen: { "download-progress": "fail" }, answers: { get_status: status(true) } }, async (l) => {
    const names = await l.callNames();
    assert.ok(!names.includes("listen:launcher-update-progress"), names.join(","));
    await l.expect({ chip: "READY TO PLAY", playDisabled: false });
  });
});

test("preview mode in a plain browser shows placeholders and refuses every command", async () => {
  const l = await openPage({ bridge: false });
  try {
    const page = l.page;
    await page.waitForFunction(() => document.getElementById("status-text").textContent !== "INITIALIZING");
    await l.expect({
      headline: "LAUNCHER — 0.1.0 (dev)",
      chip: "DEV — BROWSER PREVIEW",
      chipClass: "status-chip",
      blurb: "Checking for updates…",
      identity: INVITATION,
      play: "PLAY",
      playDisabled: true,
    });
    // The headline is shown in capitals whatever its text.
    assert.equal(await page.innerText("#client-version"), "LAUNCHER — 0.1.0 (DEV)");

    await page.click("#btn-check");
    await page.waitForFunction(() => document.getElementById("status-chip").classList.contains("err"));
    await l.expect({
      chip: "not running inside the launcher",
      chipClass: "status-chip err",
      blurb: "not running inside the launcher",
      headline: "LAUNCHER — 0.1.0 (dev)",
      playDisabled: true,
    });

    await page.fill("#inp-key", "kvt_game_abc");
    await page.fill("#inp-name", "Nyx");
    await page.click("#btn-save-id");
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "SAVE UNAVAILABLE (DEV)");
    await l.expect({ chipClass: "status-chip err", identity: INVITATION, key: "kvt_game_abc", saveDisabled: false });
  } finally {
    await l.close();
  }
});
