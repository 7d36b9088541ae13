#!/usr/bin/env bash
# Builds Korvel (installing what is missing) and starts the console; arguments go to korvel.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/tools/setup.sh"
exec "$here/build/korvel" "$@"
