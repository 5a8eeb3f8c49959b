#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a GUI test suite under a private X server (xvfb-run) with the xcb
# platform: usage under_xvfb.sh SUITE FILTER [ARTIFACT-FOLDER].
# Exit 77 (skipped) when xvfb-run is not installed.
set -euo pipefail
suite=$1
filter=$2
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed"; exit 77; }
if [ $# -ge 3 ]; then
  export FERROW_TEST_ARTIFACTS=$3
fi
export QT_QPA_PLATFORM=xcb
# The private X server has no session bus beside it: Qt is told so instead
# of half-opening one (whose allocation libdbus keeps to the end).
export DBUS_SESSION_BUS_ADDRESS=disabled:
export FERROW_WORKBENCH_PICTURES=1
exec xvfb-run -a -s "-screen 0 1920x1200x24" "$suite" --gtest_filter="$filter"
