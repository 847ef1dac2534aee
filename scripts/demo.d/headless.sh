#!/usr/bin/env bash
# Inside Xvfb: start the launcher, press PLAY through the page, take screenshots, stop everything.
set -euo pipefail
build/bin/vantor-quell-launcher &
launcher_pid=$!
trap 'kill "$launcher_pid" 2>/dev/null || true; bash scripts/demo.d/stop-clients.sh' EXIT
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Vantor Quell$' | head -n1)

# The window shows the web view's blank background, one colour, until the page is first drawn, which
# on a busy machine comes seconds after the window and after the update check. The page's text alone
# brings hundreds of shades, so the window's own picture tells when the page is there.
page_drawn() {
  local colours
  colours=$(import -window "$wid" png:- 2>/dev/null | convert png:- -format %k info: 2>/dev/null) || return 1
  [ "${colours:-0}" -gt 64 ]
}

# The page's update check has ended once the signature was served; the picture waits for the page to
# be drawn after it.
for _ in $(seq 300); do grep -q 'manifest.json.minisig' "$demo/services.log" && break; sleep 0.1; done
drawn_by=$((SECONDS + 60))
until page_drawn; do
  if [ "$SECONDS" -ge "$drawn_by" ]; then
    echo "demo: the page was not drawn within a minute; the first screenshot shows what there is" >&2
    break
  fi
  sleep 0.25
done
import -window root "$demo/screenshots/1-start.png"
# PLAY is the first control the keyboard reaches.
xdotool windowfocus --sync "$wid"
xdotool key --clearmodifiers Tab Return
for _ in $(seq 150); do [ -s "$DEMO_CLIENT_LOG" ] && break; sleep 0.2; done
sleep 2
import -window root "$demo/screenshots/2-launched.png"
[ -s "$DEMO_CLIENT_LOG" ]

# Then online: a game key and a callsign in the OPERATOR block, and PLAY again (the keyboard goes
# PLAY, CHECK FOR UPDATES, GAME KEY, CALLSIGN).
bash scripts/demo.d/stop-clients.sh
xdotool windowfocus --sync "$wid"
xdotool key --clearmodifiers Tab Tab
xdotool type --delay 20 kvt_game_demo0001
xdotool key Tab
xdotool type --delay 20 Nova
xdotool key shift+Tab shift+Tab shift+Tab Return
for _ in $(seq 150); do [ "$(wc -l < "$DEMO_CLIENT_LOG")" -ge 2 ] && break; sleep 0.2; done
sleep 2
import -window root "$demo/screenshots/3-online.png"
[ "$(wc -l < "$DEMO_CLIENT_LOG")" -ge 2 ]
