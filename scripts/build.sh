#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh release   optimised build: programs, the addon, benchmarks
#                              (not the C++ test programs, which asan runs)
#   scripts/build.sh asan      AddressSanitizer + UBSan build for the C++ tests
#   scripts/build.sh fuzz      libFuzzer targets with ASan + UBSan (clang-16)
# Output goes to build/<flavour>. QUORVEX_JOBS caps parallel compile jobs.
set -euo pipefail
flavour=${1:-release}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/$flavour"

case "$flavour" in
  # The optimised build keeps line tables and function names (-g1), which
  # profiles and backtraces need, but not where each variable lives: that
  # cost a third of its compile time and is seldom usable in optimised code.
  # Built whole more often than file by file, it takes unity batches of
  # twelve. The asan build keeps full debug information for the debugger.
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_SANITIZE=OFF -DQUORVEX_UNIT_TESTS=OFF
                  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                  -DQUORVEX_UNITY_BATCH=12) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=ON -DQUORVEX_BENCH=OFF) ;;
  # The fuzz build's libraries have a few files each, all under the fuzzer's
  # instrumentation: one batch per library compiles the Asio, Beast and JSON
  # code those files share once instead of in each.
  fuzz)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
                  -DQUORVEX_FUZZ=ON -DQUORVEX_BENCH=OFF -DQUORVEX_UNITY_BATCH=16) ;;
  *) echo "unknown flavour: $flavour (release, asan or fuzz)" >&2; exit 2 ;;
esac

# Share the compiler cache between checkouts of this tree: paths inside the
# checkout are hashed relative to it, and the build folder as the file prefix
# maps of CMakeLists.txt write it into the debug information (build/asan), so
# an object is served to the same build folder of every checkout and to no
# other.
export CCACHE_BASEDIR="$root"
# The compiler cache serves files built with a precompiled header only when
# told that the header's macros and time macros may be taken as they are.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}

cmake -S "$root" -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j "${QUORVEX_JOBS:-$(nproc)}"
