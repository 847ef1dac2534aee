// Loads the launcher page from ui/ in Debian's Chromium, as the program serves it (the three files
// under one origin, nothing else reachable), with a scripted stand-in for the shell's API object.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const assert = require("node:assert/strict");
const { chromium } = (() => {
  try {
    return require("playwright-core");
  } catch (e) {
    throw new Error("playwright-core is not installed in tests/page (scripts/setup installs it): " + e.message);
  }
})();

const UI_DIR = path.resolve(__dirname, "../../ui");
const ARTIFACTS = path.join(__dirname, "artifacts");
const ORIGIN = "http://launcher.test";
const CHROMIUM = process.env.VQ_CHROMIUM || "/usr/bin/chromium";
// Where the shell places its API object on the page's window.
const SHELL_PROPERTY = "__vqShell";

const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

// Answers a command gets when a test does not script it: a launcher with no client and nothing newer.
const DEFAULT_ANSWERS = {
  get_status: { ok: { launcher_version: "0.1.9", build_version: "0.1.9", playable: false } },
  get_player_status: { ok: { key_configured: false, display_name: null } },
  check_for_updates: {
    ok: {
      launcher_update_available: false,
      client_update_available: false,
      target_launcher_version: "0.1.9",
      target_client_version: "1.0.0",
    },
  },
  download_client: { ok: null },
  launch_game: { ok: null },
  apply_launcher_update: { ok: null },
  save_player_config: { ok: null },
};

// One browser and one tab per test file; each test loads the page anew in that tab, which is much
// cheaper than a tab of its own.
let sessionPromise = null;
const serving = { script: true, blocked: [], errors: [] };

async function startSession() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`chromium not found at ${CHROMIUM} (install Debian's chromium or set VQ_CHROMIUM)`);
  }
  // playwright gives every launch a fresh, temporary profile folder of its own.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const context = await browser.newContext();
  // Generous bounds: a busy machine can take seconds for the first page; a real fault still ends
  // the test well inside the runner's limit.
  context.setDefaultTimeout(15000);
  context.setDefaultNavigationTimeout(30000);
  // The page's own three files come from ui/; every other address (the web-font service) is
  // unreachable, as on a machine without a connection.
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      serving.blocked.push(url.href);
      return route.abort("internetdisconnected");
    }
    const rel = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const file = path.join(UI_DIR, rel);
    if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file) || (!serving.script && rel === "js/launcher.js")) {
      return route.fulfill({ status: 404, body: "not found" });
    }
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)], body: fs.readFileSync(file) });
  });
  await context.addInitScript(installFakeShell, { origin: ORIGIN, property: SHELL_PROPERTY });
  const page = await context.newPage();
  page.on("pageerror", (e) => serving.errors.push(e));
  return { browser, page };
}

function session() {
  sessionPromise = sessionPromise || startSession();
  return sessionPromise;
}

async function closeBrowser() {
  if (sessionPromise) {
    const { browser } = await sessionPromise;
    sessionPromise = null;
    await browser.close();
  }
}

// Runs in the page before its script, with the test's script of answers taken from the page
// address (the page itself never reads it). `config.answers` maps a command name to one answer or to a
// list used in turn (the last one repeats); an answer is {ok: value}, {err: text} or {hold: true}
// (kept pending until the test releases it), optionally with `events`, a list of [name, payload]
// emitted before the answer is delivered. `config.listen` maps an event name to "fail" or "hold".
// Every call is logged with a snapshot of the page at the moment it was made.
function installFakeShell({ origin, property }) {
  if (location.origin !== origin) {
    return;
  }
  // What the player sees and what the script wrote; also read by the tests, with or without a shell.
  const snapshot = () => {
    const el = (id) => document.getElementById(id);
    return {
      chip: el("status-text").textContent,
      chipClass: el("status-chip").className,
      headline: el("client-version").textContent,
      blurb: el("client-blurb").textContent,
      identity: el("identity-blurb").textContent,
      play: el("btn-play").textContent,
      playDisabled: el("btn-play").disabled,
      checkDisabled: el("btn-check").disabled,
      saveDisabled: el("btn-save-id").disabled,
      progressHidden: el("progress-zone").hidden,
      progressLabel: el("progress-label").textContent,
      progressPct: el("progress-pct").textContent,
      progressFill: el("progress-fill").style.width,
      progressBytes: el("progress-bytes").textContent,
      key: el("inp-key").value,
      name: el("inp-name").value,
    };
  };
  window.__readPage = snapshot;
  const encoded = new URLSearchParams(location.search).get("bridge");
  if (encoded === null) {
    return;
  }
  const config = JSON.parse(encoded);
  const answers = config.answers;
  const used = {};
  const handlers = {};
  const held = [];
  const fake = { calls: [], busy: 0 };
  let nextId = 1;

  const emit = (event, payload) => {
    for (const h of handlers[event] || []) {
      h({ event, id: nextId++, payload });
    }
  };

  const deliver = (answer, resolve, reject) => {
    fake.busy += 1;
    setTimeout(() => {
      fake.busy -= 1;
      for (const [name, payload] of answer.events || []) {
        emit(name, payload);
      }
      if ("err" in answer) {
        reject(answer.err);
      } else {
        resolve(answer.ok);
      }
    }, 0);
  };

  const next = (name) => {
    const rule = answers[name];
    if (rule === undefined) {
      return { err: `Command ${name} not found` };
    }
    if (!Array.isArray(rule)) {
      return rule;
    }
    const i = used[name] || 0;
    used[name] = i + 1;
    return rule[Math.min(i, rule.length - 1)];
  };

  const settle = (name, answer, resolve, reject) => {
    if (answer.hold) {
      held.push({ name, resolve, reject });
    } else {
      deliver(answer, resolve, reject);
    }
  };

  window[property] = {
    core: {
      invoke(name, args) {
        fake.calls.push({ name, args, at: snapshot() });
        return new Promise((resolve, reject) => settle(name, next(name), resolve, reject));
      },
    },
    event: {
      listen(event, handler) {
        fake.calls.push({ name: "listen:" + event, at: snapshot() });
        const mode = (config.listen || {})[event];
        return new Promise((resolve, reject) => {
          if (mode === "fail") {
            deliver({ err: "Command plugin:event|listen not allowed by ACL" }, resolve, reject);
            return;
          }
          (handlers[event] = handlers[event] || []).push(handler);
          settle("listen:" + event, mode === "hold" ? { hold: true } : { ok: nextId++ }, resolve, reject);
        });
      },
    },
  };

  fake.emit = emit;
  // Settles the oldest held call of that name with the answer.
  fake.release = (name, answer) => {
    const i = held.findIndex((h) => h.name === name);
    if (i < 0) {
      throw new Error(`no held call of ${name}`);
    }
    const [h] = held.splice(i, 1);
    deliver(answer, h.resolve, h.reject);
  };
  fake.held = () => held.map((h) => h.name);
  window.__fakeShell = fake;
}

// Opens the page. `answers` overrides the defaults per command; `bridge: false` opens it as a plain
// browser would (preview mode); `script: false` serves the markup without its script.
async function openPage({ answers = {}, listen = {}, bridge = true, script = true, viewport, reducedMotion } = {}) {
  const { page } = await session();
  serving.script = script;
  serving.blocked = [];
  serving.errors = [];
  await page.setViewportSize(viewport || { width: 920, height: 780 });
  await page.emulateMedia({ reducedMotion: reducedMotion ? "reduce" : "no-preference" });
  await page.mouse.move(0, 0);
  let address = ORIGIN + "/index.html";
  if (bridge) {
    const config = { answers: { ...DEFAULT_ANSWERS, ...answers }, listen };
    address += "?bridge=" + encodeURIComponent(JSON.stringify(config));
  }
  await page.goto(address);
  const launcher = new Launcher(page, serving.blocked, serving.errors);
  if (bridge) {
    await launcher.settled();
  }
  return launcher;
}

class Launcher {
  constructor(page, blocked, errors) {
    this.page = page;
    this.blocked = blocked;
    this.errors = errors;
  }

  // Waits until every answer that is not held has been delivered and the page has reacted to it.
  async settled() {
    await this.page.waitForFunction(() => window.__fakeShell.busy === 0, null, { polling: 5 });
  }

  async click(id) {
    await this.page.click("#" + id);
    await this.settled();
  }

  async fill(fields) {
    if ("key" in fields) await this.page.fill("#inp-key", fields.key);
    if ("name" in fields) await this.page.fill("#inp-name", fields.name);
  }

  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__fakeShell.emit(e, p), [event, payload]);
  }

  async release(name, answer) {
    await this.page.evaluate(([n, a]) => window.__fakeShell.release(n, a), [name, answer]);
    await this.settled();
  }

  // The calls the page made, in order, each with a snapshot of the page at that moment.
  async calls() {
    return this.page.evaluate(() => window.__fakeShell.calls);
  }

  async callNames(from = 0) {
    return (await this.calls()).slice(from).map((c) => c.name);
  }

  // The commands called, without the event subscriptions, whose answers interleave with them.
  async commands() {
    return (await this.calls()).filter((c) => !c.name.startsWith("listen:"));
  }

  // What the player sees and what the script wrote.
  async state() {
    return this.page.evaluate(() => window.__readPage());
  }

  // Compares only the members that `expected` names.
  async expect(expected, message) {
    const state = await this.state();
    const seen = Object.fromEntries(Object.keys(expected).map((k) => [k, state[k]]));
    assert.deepStrictEqual(seen, expected, message);
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: path.join(ARTIFACTS, name + ".png") });
  }

  async close() {
    assert.deepStrictEqual(this.errors.map(String), [], "the page raised no script errors");
  }
}

// Opens a page, runs the test body on it and closes it, also when the body fails.
async function withPage(options, body) {
  const launcher = await openPage(options);
  try {
    await body(launcher);
  } finally {
    await launcher.close();
  }
}

// Status and check replies used across the suites.
const status = (playable, launcher_version = "0.1.9") => ({ ok: { launcher_version, build_version: "0.1.9", playable } });
const check = (launcher, client, target_launcher_version = "0.2.0") => ({
  ok: {
    launcher_update_available: launcher,
    client_update_available: client,
    target_launcher_version,
    target_client_version: "1.1.0",
  },
});
const player = (key_configured, display_name = null) => ({ ok: { key_configured, display_name } });

module.exports = { openPage, withPage, closeBrowser, status, check, player, ORIGIN };
