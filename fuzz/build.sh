#!/usr/bin/env bash
# Builds the request-model fuzzer with clang and libFuzzer (needs clang and libclang-rt-14-dev),
# separately from the main CMake build, and optionally runs it.
#   fuzz/build.sh            build into build-fuzz/ beside this folder
#   fuzz/build.sh run [secs] build, seed the corpus and fuzz for secs seconds (default 180)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
out="${KORV_FUZZ_BUILD_DIR:-$root/build-fuzz}"
mkdir -p "$out"

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found; install clang and libclang-rt-14-dev" >&2
  exit 1
fi

# Every request model of the store's requests/ folder, and the few lower helpers they use.
sources=(
  "$root"/src/store/requests/*.cpp
  "$root"/src/store/base/text.cpp "$root"/src/store/base/clock.cpp "$root"/src/store/reference/markets.cpp
  "$here"/request_models_fuzz.cpp
)
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DUSE_OS_TZDB=1 -DKORV_INTERNAL_STORE -I"$root/src" "${sources[@]}" -ldate-tz -o "$out/request_models_fuzz"
echo "built $out/request_models_fuzz"

if [[ "${1:-}" == "run" ]]; then
  seconds="${2:-180}"
  corpus="$out/corpus"
  mkdir -p "$corpus"
  # Seeds: "<model index> <body>" per line; the index becomes the input's first byte.
  n=0
  while IFS= read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    index="${line%% *}"
    body="${line#* }"
    { printf "\\x$(printf '%02x' "$index")"; printf '%s' "$body"; } >"$corpus/seed-$n"
    n=$((n + 1))
  done <"$here/seeds.txt"
  "$out/request_models_fuzz" -max_total_time="$seconds" -max_len=4096 -dict="$here/request_models.dict" \
    -print_final_stats=1 "$corpus"
fi
