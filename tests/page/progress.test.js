"use strict";

const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const { withPage, closeBrowser } = require("./harness");

after(closeBrowser);

const KiB = 1024;
const MiB = KiB * KiB;

test("progress events fill the block under their own label", async () => {
  // In turn: each event and what the block shows after it. A payload without byte counts keeps the
  // bytes line; a percent that is not a number shows as 0.
  const steps = [
    [["download-progress", { percent: 42, bytes_done: 1536, bytes_total: 3 * MiB }], ["DOWNLOADING", "42%", "42%", "1.5 KB / 3.0 MB"]],
    [["launcher-update-progress", { percent: 100, bytes_done: 0, bytes_total: 0 }], ["UPDATING LAUNCHER", "100%", "100%", "0 B / 0 B"]],
    [["download-progress", { percent: 7 }], ["DOWNLOADING", "7%", "7%", "0 B / 0 B"]],
    [["download-progress", { percent: "50", bytes_done: 512, bytes_total: 1023 }], ["DOWNLOADING", "0%", "0%", "512 B / 1023 B"]],
    [["launcher-update-progress", null], ["UPDATING LAUNCHER", "0%", "0%", "512 B / 1023 B"]],
  ];
  await withPage({}, async (l) => {
    await l.expect({ progressHidden: true });
    for (const [[event, payload], [label, pct, fill, bytes]] of steps) {
      await l.emit(event, payload);
      await l.expect(
        { progressHidden: false, progressLabel: label, progressPct: pct, progressFill: fill, progressBytes: bytes },
        JSON.stringify(payload),
      );
    }
    // Events change nothing but the block.
    await l.expect({ chip: "NO CLIENT", playDisabled: true });
  });
});

test("formatBytes", async () => {
  const cases = [
    [0, "0 B"],
    [-5, "0 B"],
    [NaN, "0 B"],
    [Infinity, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1280, "1.3 KB"], // an exact half rounds up
    [1126, "1.1 KB"], // 1.0996
    [1048575, "1024.0 KB"], // still below one MB
    [MiB, "1.0 MB"],
    [1.25 * 1024 ** 3, "1.3 GB"],
    [1024 ** 4, "1.0 TB"],
    [1024 ** 5, "1024.0 TB"], // no unit above TB
  ];
  await withPage({}, async (l) => {
    const seen = await l.page.evaluate(
      (ns) => ns.map((n) => formatBytes(n)), // eslint-disable-line no-undef
      cases.map(([n]) => n),
    );
    assert.deepStrictEqual(
      cases.map(([n], i) => [n, seen[i]]),
      cases,
    );
  });
});
