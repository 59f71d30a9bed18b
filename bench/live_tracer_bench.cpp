// What tracing costs a traced program: N getppid calls run natively, under
// the tracer with a seccomp filter that does not want getppid, and under the
// tracer with every call stopping (with an empty probe attached to sys_exit,
// so the stops are not optimised away). The counters give nanoseconds per
// call of the traced program.
#include <benchmark/benchmark.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/kernel/live/tracer.h"

namespace {

constexpr long kCalls = 20000;

void empty_exit(void *, pt_regs *, long) {}

void run_native()
{
	pid_t pid = fork();
	if (pid == 0) {
		execl(DRAVIK_LIVE_CHILD, DRAVIK_LIVE_CHILD, "loop", std::to_string(kCalls).c_str(),
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	int st;
	waitpid(pid, &st, 0);
}

void run_traced(bool filtered)
{
	live::tracer_options o;
	if (filtered) {
		o.all_syscalls = false;
		o.syscalls.set(64);  // write: a call the loop does not make
	} else {
		o.no_seccomp = true;
	}
	live::tracer tr(o);
	if (tr.spawn({DRAVIK_LIVE_CHILD, "loop", std::to_string(kCalls)}) > 0)
		tr.run();
}

void per_call(benchmark::State &state)
{
	state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
							    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Native(benchmark::State &state)
{
	for (auto _ : state)
		run_native();
	per_call(state);
}

void BM_TracedSeccompFilter(benchmark::State &state)
{
	live::hooks().sys_exit.probe = reinterpret_cast<void *>(&empty_exit);
	for (auto _ : state)
		run_traced(true);
	live::hooks().sys_exit.probe = nullptr;
	per_call(state);
}

void BM_TracedEveryCallStops(benchmark::State &state)
{
	live::hooks().sys_exit.probe = reinterpret_cast<void *>(&empty_exit);
	for (auto _ : state)
		run_traced(false);
	live::hooks().sys_exit.probe = nullptr;
	per_call(state);
}

BENCHMARK(BM_Native)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TracedSeccompFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TracedEveryCallStops)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
