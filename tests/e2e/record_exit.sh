#!/bin/sh
# Runs the window and records its exit code in the file that VQ_E2E_EXIT_RECORD names, for the test
# of the launcher update, where the program ends by itself.
"$@"
code=$?
printf '%s\n' "$code" > "$VQ_E2E_EXIT_RECORD.tmp" && mv "$VQ_E2E_EXIT_RECORD.tmp" "$VQ_E2E_EXIT_RECORD"
exit "$code"
