#!/usr/bin/env bash
# Stops the demo clients that the launcher started: each noted its process id in the file that
# DEMO_CLIENT_PIDS names. The file is emptied, so that a later call stops only clients started since.
[ -n "${DEMO_CLIENT_PIDS:-}" ] && [ -s "$DEMO_CLIENT_PIDS" ] || exit 0
while read -r pid; do
  kill "$pid" 2>/dev/null || true
done < "$DEMO_CLIENT_PIDS"
: > "$DEMO_CLIENT_PIDS"
