#!/usr/bin/env bash
# The cost of following real programs: each workload runs plain, under
# `dravik capture -o /dev/null`, and under `strace -f -o /dev/null` with the
# same choice of calls, once each; the figures are seconds of wall-clock
# time and their ratios to the plain run.
#
#   syscalls   dd copying one byte at a time: a read and a write per byte
#   fork+exec  a shell starting /bin/true again and again
#   startup    /bin/true once: what a tracer costs before and after the
#              program (dravik allocates, clears and maps a ring per CPU)
#
# Two choices of calls: every call (both tracers stop the program at each),
# and openat alone (dravik's seccomp filter, and strace --seccomp-bpf, let
# every other call run without stopping).
#
# Environment: BUILD (default build), JOBS, DD_BYTES (default 50000),
# FORKS (default 200). strace is installed when missing and this runs as
# root; otherwise its columns are left out.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}
DD_BYTES=${DD_BYTES:-50000}
FORKS=${FORKS:-200}

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
	cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target dravik >/dev/null
DRAVIK="$BUILD/tools/dravik/dravik"

if ! command -v strace >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq strace >/dev/null 2>&1 || true
fi
HAVE_STRACE=0
command -v strace >/dev/null 2>&1 && HAVE_STRACE=1

syscalls_workload=(dd if=/dev/zero of=/dev/null bs=1 "count=$DD_BYTES" status=none)
forkexec_workload=(sh -c "i=0; while [ \$i -lt $FORKS ]; do /bin/true; i=\$((i+1)); done")

# Seconds the command takes, its output discarded.
seconds() {
	local start end
	start=$(date +%s%N)
	"$@" >/dev/null 2>&1 || true
	end=$(date +%s%N)
	awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else printf "-" }'; }

printf '%-10s %-7s %8s %9s %9s %8s %8s %8s\n' workload calls "plain s" "dravik s" "strace s" "dravik/" "strace/" "dravik/"
printf '%-10s %-7s %8s %9s %9s %8s %8s %8s\n' "" "" "" "" "" plain plain strace
for workload in syscalls forkexec startup; do
	choices=(all openat)
	case $workload in
	syscalls) cmd=("${syscalls_workload[@]}") label=syscalls ;;
	forkexec) cmd=("${forkexec_workload[@]}") label=fork+exec ;;
	startup) cmd=(/bin/true) label=startup choices=(all) ;;
	esac
	plain=$(seconds "${cmd[@]}")
	for calls in "${choices[@]}"; do
		if [ "$calls" = all ]; then
			dravik_opts=()
			strace_opts=()
		else
			dravik_opts=(-e openat)
			strace_opts=(--seccomp-bpf -e trace=openat)
		fi
		d=$(seconds "$DRAVIK" capture "${dravik_opts[@]}" -o /dev/null -- "${cmd[@]}")
		if [ "$HAVE_STRACE" -eq 1 ]; then
			s=$(seconds strace -f "${strace_opts[@]}" -o /dev/null "${cmd[@]}")
			printf '%-10s %-7s %8s %9s %9s %8s %8s %8s\n' "$label" "$calls" "$plain" "$d" "$s" \
				"$(ratio "$d" "$plain")" "$(ratio "$s" "$plain")" "$(ratio "$d" "$s")"
		else
			printf '%-10s %-7s %8s %9s %9s %8s %8s %8s\n' "$label" "$calls" "$plain" "$d" - \
				"$(ratio "$d" "$plain")" - -
		fi
	done
done
[ "$HAVE_STRACE" -eq 1 ] || echo "(strace is not installed: its columns are left out)"
echo "syscalls: $((2 * DD_BYTES)) calls of dd; fork+exec: $FORKS runs of /bin/true; one run each, $(nproc) CPUs"
