// The launcher page's behaviour. Everything durable lives in the program and is asked for again on
// every load; this script only keeps four flags from the latest answers and writes the texts that
// change on screen. Opened in a plain browser, where the shell's API object is missing, it runs in a
// preview mode that shows placeholder texts and refuses every command.
"use strict";

// True when the shell placed its API object on the window before this script ran.
const hasBridge = Boolean(window.__vqShell);

let launcherUpdateAvailable = false;
let clientUpdateAvailable = false;
let playable = false;
let keyConfigured = false;

const INVITATION = "Paste your game key to join Halvane. Leave blank to launch offline.";
const BOTH_OR_NEITHER = "enter both the game key and a callsign, or leave both blank";

function $(id) {
  return document.getElementById(id);
}

// A pending launcher update comes first: the launcher replaces itself before anything else is done.
function syncPlayButton() {
  const button = $("btn-play");
  if (launcherUpdateAvailable) {
    button.textContent = "UPDATE LAUNCHER";
  } else if (clientUpdateAvailable) {
    button.textContent = "UPDATE & PLAY";
  } else {
    button.textContent = "PLAY";
  }
  button.disabled = !(playable || clientUpdateAvailable || launcherUpdateAvailable);
}

function hideProgress() {
  $("progress-zone").hidden = true;
}

// Without a variant the chip returns to its neutral, working look.
function setStatus(text, variant) {
  $("status-text").textContent = text;
  $("status-chip").className = variant ? "status-chip " + variant : "status-chip";
}

function formatBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || n <= 0) {
    return "0 B";
  }
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // toFixed rounds the exact binary value and takes the larger neighbour on a tie, so an exact
  // half (1280 bytes is 1.25 KB) rounds up.
  const text = unit === 0 ? String(value) : value.toFixed(1);
  return text + " " + units[unit];
}

function setProgress(label, percent, done, total) {
  $("progress-zone").hidden = false;
  $("progress-label").textContent = label;
  $("progress-pct").textContent = percent + "%";
  $("progress-fill").style.width = percent + "%";
  if (typeof done === "number" && typeof total === "number") {
    $("progress-bytes").textContent = formatBytes(done) + " / " + formatBytes(total);
  }
}

// Errors the page raises itself carry a message; a command's rejection is its error text.
function errorText(e) {
  if (e && e.message) {
    return String(e.message);
  }
  return String(e);
}

function showError(e) {
  const text = errorText(e);
  setStatus(text, "err");
  $("client-blurb").textContent = text;
}

function invoke(name, args) {
  if (!hasBridge) {
    return Promise.reject(new Error("not running inside the launcher"));
  }
  return window.__vqShell.core.invoke(name, args === undefined ? {} : args);
}

// The subscriptions stay for the life of the page: every event shows the progress block, whatever
// the page is doing at that moment.
async function listenProgress() {
  if (!hasBridge || !window.__vqShell.event) {
    return;
  }
  const shower = (label) => (event) => {
    const payload = event && event.payload != null ? event.payload : {};
    const percent = Number.isFinite(payload.percent) ? payload.percent : 0;
    setProgress(label, percent, payload.bytes_done, payload.bytes_total);
  };
  try {
    await window.__vqShell.event.listen("download-progress", shower("DOWNLOADING"));
    await window.__vqShell.event.listen("launcher-update-progress", shower("UPDATING LAUNCHER"));
  } catch (e) {
    // Without a subscription the page shows no progress for that event; everything else works.
  }
}

// The headline always names the launcher that is running, never a version a check offers.
async function refreshStatus() {
  let status;
  try {
    status = await invoke("get_status");
  } catch (e) {
    if (!hasBridge) {
      $("client-version").textContent = "LAUNCHER — 0.1.0 (dev)";
      $("status-text").textContent = "DEV — BROWSER PREVIEW";
    } else {
      setStatus("STATUS ERROR", "err");
    }
    return;
  }
  const version = status ? status.launcher_version : undefined;
  const shown = version === undefined || version === null || version === "" ? "?" : String(version);
  $("client-version").textContent = "LAUNCHER — " + shown;
  playable = Boolean(status && status.playable);
  syncPlayButton();
}

async function checkForUpdates() {
  setStatus("CHECKING…");
  $("btn-play").disabled = true;
  let reply;
  try {
    reply = await invoke("check_for_updates");
  } catch (e) {
    // A launcher update found earlier is still pending; only the client's flag is stale now.
    clientUpdateAvailable = false;
    await refreshStatus();
    if (playable) {
      setStatus("UPDATE CHECK FAILED", "err");
      $("client-blurb").textContent =
        errorText(e) + " A verified client is already installed — PLAY will launch it.";
      syncPlayButton();
    } else {
      showError(e);
    }
    return;
  }
  launcherUpdateAvailable = Boolean(reply && reply.launcher_update_available);
  clientUpdateAvailable = Boolean(reply && reply.client_update_available);
  await refreshStatus();
  const blurb = $("client-blurb");
  if (launcherUpdateAvailable) {
    const target = reply.target_launcher_version ? reply.target_launcher_version : "new version";
    setStatus("LAUNCHER UPDATE", "ok");
    blurb.textContent =
      "A launcher update is available (" +
      target +
      "). UPDATE LAUNCHER downloads, verifies, and installs it — the launcher will close and restart on the new version.";
    syncPlayButton();
    return;
  }
  if (clientUpdateAvailable) {
    setStatus("UPDATE AVAILABLE", "ok");
    blurb.textContent = "An update is available. Press PLAY to download, verify, and install.";
  } else if (playable) {
    setStatus("READY TO PLAY", "ok");
    blurb.textContent = "The client is ready. Press PLAY to launch.";
  } else {
    setStatus("NO CLIENT", "err");
    blurb.textContent = "No client is installed and no update is available.";
  }
  syncPlayButton();
}

async function play() {
  setStatus("PREPARING…");
  $("btn-play").disabled = true;
  $("btn-check").disabled = true;
  try {
    if (launcherUpdateAvailable) {
      hideProgress();
      setStatus("UPDATING LAUNCHER…");
      // On success the program has started the installer and is ending itself; the rest only
      // matters if the page is still there when the answer comes.
      await invoke("apply_launcher_update");
      launcherUpdateAvailable = false;
      await refreshStatus();
      setStatus("LAUNCHER UPDATE", "ok");
    } else {
      // The block stays hidden until the first progress event, so it never shows DOWNLOADING 0%
      // before a byte exists; until then the chip carries the stage.
      hideProgress();
      if (clientUpdateAvailable) {
        setStatus("UPDATING CLIENT…");
      } else if (!playable) {
        setStatus("INSTALLING CLIENT…");
      }
      // Always called: the program decides whether anything has to be downloaded.
      await invoke("download_client");

      // The CALLSIGN field is filled from the stored identity, so without a typed key it is not
      // the player's change and is never sent.
      const gameKey = $("inp-key").value.trim();
      const displayName = gameKey !== "" ? $("inp-name").value.trim() : "";
      // This only picks the texts; the program decides whether a ticket is requested.
      const ticketExpected = (gameKey !== "" && displayName !== "") || keyConfigured;

      hideProgress();
      setStatus(ticketExpected ? "MINTING TICKET…" : "LAUNCHING…");
      await invoke("launch_game", { gameKey, displayName });
      if (gameKey !== "") {
        $("inp-key").value = "";
      }
      await refreshIdentity();
      setStatus(ticketExpected ? "LAUNCHED — JOINING HALVANE" : "LAUNCHED", "ok");
      clientUpdateAvailable = false;
      await refreshStatus();
    }
  } catch (e) {
    // The flags and the GAME KEY field stay as they were, so the player can simply try again.
    hideProgress();
    showError(e);
  }
  $("btn-check").disabled = false;
  syncPlayButton();
}

async function refreshIdentity() {
  if (!hasBridge) {
    return;
  }
  let status;
  try {
    status = await invoke("get_player_status");
  } catch (e) {
    // PLAY then launches with whatever the program has stored.
    return;
  }
  keyConfigured = Boolean(status && status.key_configured);
  const name = status ? status.display_name : undefined;
  if (keyConfigured && typeof name === "string" && name !== "") {
    $("identity-blurb").textContent = "Operator " + name + " is cleared to join Halvane.";
    $("inp-name").value = name;
  } else {
    $("identity-blurb").textContent = INVITATION;
  }
}

async function saveIdentity() {
  const gameKey = $("inp-key").value.trim();
  const displayName = $("inp-name").value.trim();
  if (gameKey === "" && displayName === "" && keyConfigured) {
    await refreshIdentity();
    return;
  }
  if (!hasBridge) {
    setStatus("SAVE UNAVAILABLE (DEV)", "err");
    return;
  }
  const button = $("btn-save-id");
  button.disabled = true;
  try {
    if (gameKey === "" || displayName === "") {
      throw new Error(BOTH_OR_NEITHER);
    }
    await invoke("save_player_config", { gameKey, displayName });
    $("inp-key").value = "";
    await refreshIdentity();
    setStatus("OPERATOR SAVED", "ok");
  } catch (e) {
    // Both fields keep their texts so that the player can correct them.
    setStatus("ERROR", "err");
    $("identity-blurb").textContent = errorText(e);
  }
  button.disabled = false;
}

$("btn-play").addEventListener("click", play);
$("btn-check").addEventListener("click", checkForUpdates);
$("btn-save-id").addEventListener("click", saveIdentity);

// None of these is awaited: each runs up to its first call into the program, so the calls go out
// as subscription, get_status, get_player_status, check_for_updates, and each goes on when its own
// answer arrives.
listenProgress();
refreshStatus();
refreshIdentity();
if (hasBridge) {
  checkForUpdates();
}
