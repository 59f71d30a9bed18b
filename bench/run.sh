#!/usr/bin/env bash
# `make bench`: builds the benchmarks in their own build directory, runs the
# record-path and consumer-side benchmarks, then the live capture comparison
# (bench/live_overhead.sh) when it is there, and ends with one short table.
#
# Environment: BUILD (default build-bench), JOBS, BENCH_MIN_TIME (seconds
# per benchmark, default 0.5), BENCH_REPETITIONS (default 3; the table uses
# the median).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
JOBS=${JOBS:-$(nproc)}
MIN_TIME=${BENCH_MIN_TIME:-0.5}
REPS=${BENCH_REPETITIONS:-3}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target dravik_bench

results="$BUILD/bench_results.json"
"$BUILD/bench/dravik_bench" --benchmark_min_time="$MIN_TIME" --benchmark_repetitions="$REPS" \
	--benchmark_report_aggregates_only=true \
	--benchmark_out="$results" --benchmark_out_format=json

live_args=()
if [ -x bench/live_overhead.sh ]; then
	live_out="$BUILD/live_overhead.txt"
	# Its own figures go to the terminal as they come; the table repeats
	# its summary. A failure there does not hide the other figures.
	if BUILD="$BUILD" bench/live_overhead.sh | tee "$live_out"; then
		live_args=(--live "$live_out")
	else
		echo "dravik bench: bench/live_overhead.sh failed; its figures are left out" >&2
	fi
fi

python3 bench/report.py "$results" "${live_args[@]}"
