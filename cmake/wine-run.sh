#!/usr/bin/env bash
# Starts a Windows test program under Wine for ctest. Wine, under load, now and then fails to
# start a program at all: it ends at once with a failure status and the program prints
# nothing (a GoogleTest program always prints at least its first line). Only that case is
# tried once more, with a note saying so; a program that ran and failed fails as it did.
set -u
wine=$1
shift
output=$(mktemp "${TMPDIR:-/tmp}/rmspi-wine-run-XXXXXX")
trap 'rm -f "$output"' EXIT
"$wine" "$@" >"$output" 2>&1
status=$?
if [[ $status -ne 0 && ! -s "$output" ]]; then
    echo "wine-run: $wine ended with status $status before the program printed anything;" \
         "starting it once more" >&2
    "$wine" "$@" >"$output" 2>&1
    status=$?
fi
cat "$output"
exit "$status"
