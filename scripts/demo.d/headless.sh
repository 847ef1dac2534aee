#!/usr/bin/env bash
# Inside Xvfb: start the launcher, press PLAY through the page, take screenshots, stop everything.
set -euo pipefail
build/bin/vantor-quell-launcher &
launcher_pid=$!
trap 'kill "$launcher_pid" 2>/dev/null || true; bash scripts/demo.d/stop-clients.sh' EXIT
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Vantor Quell$' | head -n1)
# The page's update check has ended once the signature was served; then give the page a moment.
for _ in $(seq 300); do grep -q 'manifest.json.minisig' "$demo/services.log" && break; sleep 0.1; done
sleep 2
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
