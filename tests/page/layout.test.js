"use strict";

const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const { withPage, closeBrowser, status, check } = require("./harness");

after(closeBrowser);

const SMALLEST = { width: 720, height: 640 };
const LONG =
  "download failed: error sending request for url (https://releases.example/client/vantor-quell-client-1.1.0-windows-x86_64.zip): operation timeout";

const box = (page, selector) => page.locator(selector).boundingBox();
const style = (page, selector, props) =>
  page.$eval(selector, (el, ps) => Object.fromEntries(ps.map((p) => [p, getComputedStyle(el)[p]])), props);

test("in the smallest window the fields sit side by side; narrower they stack", async () => {
  for (const [viewport, sideBySide] of [
    [SMALLEST, true],
    [{ width: 560, height: 640 }, false],
  ]) {
    await withPage({ viewport }, async (l) => {
      const [key, name] = [await box(l.page, "label.field:nth-child(1)"), await box(l.page, "label.field:nth-child(2)")];
      assert.equal(key.y === name.y && key.x + key.width < name.x, sideBySide, JSON.stringify({ viewport, key, name }));
      assert.ok(key.width >= 240 || !sideBySide);
    });
  }
});

test("a long error stays on one line in the chip, cut with an ellipsis, and wraps whole in the blurb", async () => {
  await withPage({ viewport: SMALLEST, answers: { check_for_updates: { err: LONG } } }, async (l) => {
    await l.expect({ chip: LONG, blurb: LONG });
    const chip = await box(l.page, "#status-chip");
    const limit = Math.min(0.52 * SMALLEST.width, 28 * 16);
    assert.ok(chip.width <= limit + 0.5, `chip ${chip.width} wider than ${limit}`);
    const text = await l.page.$eval("#status-text", (el) => ({
      cut: el.scrollWidth > el.clientWidth,
      lines: el.getClientRects().length,
      style: [getComputedStyle(el).whiteSpace, getComputedStyle(el).textOverflow],
    }));
    assert.deepStrictEqual(text, { cut: true, lines: 1, style: ["nowrap", "ellipsis"] });
    // The chip is one line high; the blurb takes as many lines as the text needs.
    assert.ok(chip.height < 40, `chip height ${chip.height}`);
    const blurb = await l.page.$eval("#client-blurb", (el) => ({
      height: el.getBoundingClientRect().height,
      line: parseFloat(getComputedStyle(el).lineHeight),
      cut: el.scrollWidth > el.clientWidth,
    }));
    assert.ok(blurb.height > 1.5 * blurb.line && !blurb.cut, JSON.stringify(blurb));
    await l.screenshot("smallest-window-error");
  });
});

test("an error with no break point (a long download address) wraps inside the plate from the smallest window up", async () => {
  const address = "https://downloads.example/client/vantor-quell-client-1.1.0-windows-x86_64.zip?token=" + "a1B2c3D4".repeat(40);
  const unbroken = `download failed: error sending request for url (${address}): operation timeout`;
  const answers = { check_for_updates: { err: unbroken }, save_player_config: { err: unbroken } };
  for (const viewport of [SMALLEST, { width: 1280, height: 800 }]) {
    await withPage({ viewport, answers }, async (l) => {
      await l.fill({ key: "kvt_game_0123", name: "Ranger" });
      await l.click("btn-save-id");
      await l.expect({ blurb: unbroken, identity: unbroken });
      const sizes = await l.page.evaluate(() => {
        const plate = document.querySelector(".main-plate").getBoundingClientRect();
        const edges = (id) => {
          const el = document.getElementById(id);
          const r = el.getBoundingClientRect();
          return { left: r.left, right: r.right, cut: el.scrollWidth > el.clientWidth };
        };
        return {
          page: [document.documentElement.scrollWidth, window.innerWidth],
          plate: [plate.left, plate.right],
          blurbs: [edges("client-blurb"), edges("identity-blurb")],
        };
      });
      const shown = JSON.stringify({ viewport, ...sizes });
      assert.ok(sizes.page[0] <= sizes.page[1], `the page scrolls sideways: ${shown}`);
      for (const blurb of sizes.blurbs) {
        assert.ok(!blurb.cut && blurb.left >= sizes.plate[0] && blurb.right <= sizes.plate[1], `a blurb leaves the plate: ${shown}`);
      }
      await l.screenshot(`unbroken-error-${viewport.width}`);
    });
  }
});

test("the progress block is not displayed while hidden, though laid out as a flex column", async () => {
  await withPage({}, async (l) => {
    assert.equal((await style(l.page, "#progress-zone", ["display"])).display, "none");
    await l.emit("download-progress", { percent: 10, bytes_done: 1, bytes_total: 10 });
    assert.equal((await style(l.page, "#progress-zone", ["display"])).display, "flex");
  });
});

test("button looks: PLAY disabled is dimmed and inert to the pointer; a disabled ghost looks enabled", async () => {
  await withPage(
    { answers: { get_status: status(true), check_for_updates: check(false, false), download_client: { hold: true } } },
    async (l) => {
      const page = l.page;
      const LOOK = ["opacity", "cursor", "backgroundColor", "color", "borderTopColor"];
      await page.mouse.move(0, 0);
      const checkEnabled = await style(page, "#btn-check", LOOK);
      const playEnabled = await style(page, "#btn-play", LOOK);
      // Under the pointer an enabled PLAY turns ember-hot (the colour changes over 0.15 s).
      await page.hover("#btn-play");
      await page.waitForTimeout(200);
      assert.equal((await style(page, "#btn-play", ["backgroundColor"])).backgroundColor, "rgb(255, 122, 26)");

      // While PLAY runs both PLAY and CHECK FOR UPDATES are disabled.
      await page.click("#btn-play");
      await page.mouse.move(0, 0);
      await page.waitForTimeout(200);
      const playDisabled = await style(page, "#btn-play", LOOK);
      assert.deepStrictEqual(
        { opacity: playDisabled.opacity, cursor: playDisabled.cursor },
        { opacity: "0.4", cursor: "not-allowed" },
      );
      await page.hover("#btn-play", { force: true });
      await page.waitForTimeout(200);
      assert.equal((await style(page, "#btn-play", ["backgroundColor"])).backgroundColor, playEnabled.backgroundColor);

      await page.mouse.move(0, 0);
      await page.waitForTimeout(200);
      assert.equal(await page.$eval("#btn-check", (b) => b.disabled), true);
      assert.deepStrictEqual(await style(page, "#btn-check", LOOK), checkEnabled);
    },
  );
});

test("the status dot pulses except on an ok chip or with reduced motion", async () => {
  const dot = (l) => style(l.page, "#status-chip .dot", ["animationName", "animationDuration", "animationIterationCount", "backgroundColor"]);
  const PULSE = { animationName: "pulse", animationDuration: "2s", animationIterationCount: "infinite" };
  const EMBER = "rgb(232, 93, 4)";
  const OXIDE = "rgb(107, 127, 100)";

  // Working and error chips pulse in ember; an ok chip is steady green.
  await withPage({ answers: { check_for_updates: { hold: true } } }, async (l) => {
    assert.deepStrictEqual(await dot(l), { ...PULSE, backgroundColor: EMBER });
    await l.release("check_for_updates", check(false, false)); // NO CLIENT, err
    assert.deepStrictEqual(await l.page.$eval("#status-chip", (c) => c.className), "status-chip err");
    assert.deepStrictEqual(await dot(l), { ...PULSE, backgroundColor: EMBER });
  });
  await withPage({ answers: { get_status: status(true) } }, async (l) => {
    await l.expect({ chipClass: "status-chip ok" });
    const d = await dot(l);
    assert.deepStrictEqual([d.animationName, d.backgroundColor], ["none", OXIDE]);
    assert.equal((await style(l.page, "#status-chip", ["color"])).color, OXIDE);
  });

  await withPage({ reducedMotion: true }, async (l) => {
    await l.expect({ chipClass: "status-chip err" });
    assert.equal((await dot(l)).animationName, "none");
    assert.equal((await style(l.page, "#progress-fill", ["transitionDuration"])).transitionDuration, "0s");
  });
});

test("CALLSIGN takes at most 20 characters; GAME KEY has no limit", async () => {
  await withPage({}, async (l) => {
    await l.page.locator("#inp-name").pressSequentially("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    const key = "kvt_game_" + "0123456789".repeat(8);
    await l.page.locator("#inp-key").pressSequentially(key);
    await l.expect({ name: "ABCDEFGHIJKLMNOPQRST", key });
    // A click on a caption focuses its field.
    await l.page.click("text=CALLSIGN");
    assert.equal(await l.page.evaluate(() => document.activeElement.id), "inp-name");
  });
});
