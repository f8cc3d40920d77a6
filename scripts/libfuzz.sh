# Shared by the scripts/fuzz-* scripts that build one libFuzzer target straight with clang:
#   fuzz_target NAME SECONDS MAX_LEN -- SOURCES... -- CLANG_AND_LINK_ARGS...
# builds build-fuzz-NAME/NAME_fuzz from fuzz/NAME_fuzz.cpp and the sources (relative to the
# repository), then runs it with fuzz/NAME-seeds as seeds and build-fuzz-NAME/corpus for the
# entries it finds; crashes stay in build-fuzz-NAME/.
fuzz_target() {
  local name=$1 seconds=$2 max_len=$3
  shift 3
  [ "$1" = "--" ] && shift
  local root sources=() extra=()
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do sources+=("$root/$1"); shift; done
  [ $# -gt 0 ] && shift
  extra=("$@")
  local out="$root/build-fuzz-$name"
  mkdir -p "$out/corpus"

  # clang 16 is the first that compiles libstdc++ 12's std::expected, once the concepts level
  # it checks for is declared.
  local clang=clang++-16
  command -v "$clang" >/dev/null || { echo "fuzz-$name: $clang is missing (scripts/install-deps)" >&2; return 1; }
  "$clang" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L \
    -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -I"$root/src" "$root/fuzz/${name}_fuzz.cpp" "${sources[@]}" "${extra[@]}" \
    -o "$out/${name}_fuzz"

  local symbolizer
  if symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer); then
    export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
  fi
  local seeds=()
  [ -d "$root/fuzz/$name-seeds" ] && seeds=("$root/fuzz/$name-seeds")
  (cd "$out" && "./${name}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 corpus "${seeds[@]}")
}
