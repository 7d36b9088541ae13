#!/usr/bin/env bash
# Builds Korvel (installing what is missing) and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/tools/setup.sh"
cd "$here/build"
ctest --output-on-failure --parallel "${KORV_JOBS:-$(nproc)}" "$@"
