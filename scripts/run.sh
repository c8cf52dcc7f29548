#!/usr/bin/env bash
# Builds the app if needed and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh dev
exec build/vonu-desktop "$@"
