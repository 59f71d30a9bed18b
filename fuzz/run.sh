#!/usr/bin/env bash
# Builds the fuzzers in their own configuration (clang-14, DRAVIK_FUZZ=ON)
# and runs each over its corpus for a while. Used by `make fuzz` (long) and
# .ci/run (bounded).
#
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Environment: BUILD (default build-fuzz), JOBS, FUZZ_SECONDS (default 12;
# the first argument overrides it), FUZZ_WORKERS (parallel runs of each
# target, default 1).
#
# The committed corpus (fuzz/corpus/<target>/) is replayed first and only
# read: inputs found on the way go to $BUILD/corpus/<target>/. A crash,
# leak, timeout or memory blow-up stops the run with its input saved as
# $BUILD/artifacts/<target>/<kind>-<hash>; fix the bug, then add the input
# to fuzz/corpus/<target>/ as regress-<what> so it is replayed for ever.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
SECONDS_PER_TARGET=${1:-${FUZZ_SECONDS:-12}}
shift $(( $# > 0 ? 1 : 0 ))
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(record_reader capture_file serializer device)
WORKERS=${FUZZ_WORKERS:-1}

if ! command -v clang++-14 >/dev/null || ! [ -d /usr/lib/llvm-14/lib/clang ] ||
	! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
	missing="clang-14 libclang-rt-14-dev"
	if [ "$(id -u)" -ne 0 ]; then
		echo "dravik fuzz: needs $missing; run as root or: sudo apt-get install -y $missing" >&2
		exit 1
	fi
	apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -DDRAVIK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_all

# Sanitizers stop at the first report; leaks count as findings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in "${TARGETS[@]}"; do
	seeds="fuzz/corpus/$t"
	work="$BUILD/corpus/$t"
	artifacts="$BUILD/artifacts/$t"
	mkdir -p "$seeds" "$work" "$artifacts"
	echo "== fuzz_$t: ${SECONDS_PER_TARGET}s over $(find "$seeds" -type f | wc -l) seeds"
	# A small input taking over 10 s, or 256 MiB in one allocation, is a
	# finding as much as a crash is.
	parallel=()
	[ "$WORKERS" -le 1 ] || parallel=(-fork="$WORKERS")
	if ! "$BUILD/fuzz/fuzz_$t" "$work" "$seeds" "${parallel[@]}" \
		-max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 \
		-max_len=65536 -print_final_stats=1 \
		-artifact_prefix="$artifacts/" >"$BUILD/fuzz_$t.log" 2>&1; then
		echo "dravik fuzz: fuzz_$t found a problem; see $BUILD/fuzz_$t.log and $artifacts/" >&2
		grep -E "ERROR|SUMMARY|Test unit written" "$BUILD/fuzz_$t.log" | head -5 >&2 || true
		status=1
		continue
	fi
	grep -E "^stat::number_of_executed_units|DONE" "$BUILD/fuzz_$t.log" | tail -1 || true
done
exit $status
