#!/usr/bin/env bash
# Builds the console (installing what is missing; tests are left to test.sh) and starts it;
# arguments go to korvel.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/tools/setup.sh" korvel
exec "$here/build/korvel" "$@"
