// Concurrency stress: host threads act as CPUs and fire tracepoints while
// consumers, each on a thread of its own, open the devices, map the rings,
// drain them as the events arrive, change their settings, and close again.
//
// Every record read back must be intact: framing valid, decodable with the
// schema, written on the ring's CPU by that CPU's task, in order, with the
// values that task passed. At the end of each session every ring must
// account for every event that passed the consumer's filters:
//   evt == records read + dr_buf + dr_pf
// (pr counts re-entries, which never reach evt; this test makes none).
//
// DRAVIK_STRESS_SECONDS sets the duration (default 2); `make stress` runs a
// long one.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "driver/kernel/rcu.h"
#include "driver/kernel/signal.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/kernel/user_device.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_record.h"
#include "userspace/consumer.h"
#include "userspace/event_decoder.h"

namespace stress {
namespace {

using namespace std::chrono_literals;

constexpr unsigned CPUS = 4;
constexpr unsigned CONSUMERS = 3;
constexpr u32 RING_BYTES = 128 * 1024;

constexpr long NR_CHDIR = 49;
constexpr long NR_READ = 63;
constexpr long NR_GETPID = 172;
constexpr u32 EV_CHDIR_X = 95;
constexpr u32 EV_READ_X = 7;
constexpr u32 EV_GENERIC = 1;
constexpr u32 READ_BYTES = 256;
constexpr user_addr_t PATH_ADDR = 0x400000;
constexpr user_addr_t READ_ADDR = 0x500000;

s32 tid_of(unsigned cpu) { return static_cast<s32>(100 + cpu); }
std::string path_of(unsigned cpu) { return "/stress/cpu" + std::to_string(cpu); }
u8 payload_byte(unsigned cpu, u32 i) { return static_cast<u8>(cpu * 31 + i * 7 + 1); }
// A chdir's result: the CPU and the call's sequence number on it.
s64 chdir_result(unsigned cpu, u32 seq) { return static_cast<s64>((static_cast<u64>(cpu) << 32) | seq); }

double duration_seconds()
{
	const char *s = std::getenv("DRAVIK_STRESS_SECONDS");
	const double d = s ? std::atof(s) : 0;
	return d > 0 ? d : 2.0;
}

// What one ring of one session has shown so far.
struct ring_seen {
	u64 read = 0;
	u64 last_ts = 0;
	s64 last_seq = -1;
};

std::string describe(const dravik::DecodedEvent &ev)
{
	return "event " + std::to_string(ev.type) + " (" + std::string(ev.name()) + ") on CPU " + std::to_string(ev.cpu);
}

class StressTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		sim::set_possible_cpus(CPUS);
		ASSERT_EQ(user_module_load(("g_buffer_bytes_dim=" + std::to_string(RING_BYTES)).c_str()), 0);
	}

	void TearDown() override
	{
		EXPECT_EQ(ppm_count_consumers(), 0u);
		if (user_module_loaded()) {
			EXPECT_EQ(user_module_unload(), 0);
		}
		sim::reset();
	}

	// A CPU: its own task, firing system calls, context switches and signals
	// until told to stop.
	void run_cpu(unsigned cpu)
	{
		sim::set_cpu(static_cast<int>(cpu));
		task_struct *t = sim::create_task(tid_of(cpu), tid_of(cpu));
		const std::string path = path_of(cpu);
		sim::map_user_bytes(t, PATH_ADDR, path.c_str(), path.size() + 1);
		std::vector<u8> payload(READ_BYTES);
		for (u32 i = 0; i < READ_BYTES; ++i)
			payload[i] = payload_byte(cpu, i);
		sim::map_user_bytes(t, READ_ADDR, payload.data(), payload.size());
		sim::set_current(t);

		u32 seq = 0;
		for (u64 round = 0; !stop_.load(std::memory_order_relaxed); ++round) {
			// Every eighth chdir fails: consumers that skip failed calls
			// never see it; the others see its error, not a sequence number.
			++seq;
			sim::syscall(t, NR_CHDIR, {PATH_ADDR}, seq % 8 == 0 ? -ENOENT : chdir_result(cpu, seq));
			sim::syscall(t, NR_GETPID, {}, tid_of(cpu));
			sim::syscall(t, NR_READ, {3 + cpu, READ_ADDR, READ_BYTES}, READ_BYTES);
			sim::context_switch(t, t);
			sim::deliver_signal(t, SIGUSR1, SEND_SIG_NOINFO);
			// A millisecond of kernel time every few rounds, so that
			// dropping mode moves in and out of its dropped part of the
			// second many times over.
			if (round % 4 == 0)
				sim::advance_time_ns(1'000'000);
			fired_.fetch_add(1, std::memory_order_relaxed);
		}
	}

	// Checks one record of CPU `cpu` against what that CPU's task did.
	void check_record(const dravik::Event &e, std::vector<ring_seen> &seen)
	{
		dravik::DecodeResult d = dravik::decode_event(e.bytes, e.cpu);
		if (!d) {
			fail("a record does not decode on CPU " + std::to_string(e.cpu) + ": " + d.error());
			return;
		}
		const dravik::DecodedEvent &ev = *d;
		ring_seen &s = seen.at(e.cpu);
		++s.read;
		if (ev.tid != tid_of(e.cpu))
			fail(describe(ev) + " carries thread " + std::to_string(ev.tid));
		if (ev.ts < s.last_ts)
			fail(describe(ev) + " is older than the record before it");
		s.last_ts = ev.ts;

		auto value = [&](const char *name) -> const dravik::ParamValue * {
			const dravik::DecodedParam *p = ev.param(name);
			if (!p) {
				fail(describe(ev) + " lacks " + name);
				return nullptr;
			}
			return &p->value;
		};
		switch (ev.type) {
		case EV_CHDIR_X: {
			const auto *res = value("res");
			const auto *path = value("path");
			if (!res || !path)
				return;
			const s64 r = std::get<s64>(*res);
			if (r == -ENOENT) {
				// A failed call: recorded unless the consumer skips them.
			} else if (static_cast<u64>(r) >> 32 != e.cpu) {
				fail(describe(ev) + " has the result of another CPU: " + std::to_string(r));
			} else {
				const s64 n = r & 0xffffffff;
				if (n <= s.last_seq)
					fail(describe(ev) + " is call " + std::to_string(n) + " after call " +
					     std::to_string(s.last_seq));
				s.last_seq = n;
			}
			// A string meeting the end of the room is cut, not dropped.
			const std::string_view got = std::get<std::string_view>(*path);
			if (path_of(e.cpu).compare(0, got.size(), got) != 0)
				fail(describe(ev) + " has path " + std::string(got));
			break;
		}
		case EV_READ_X: {
			const auto *res = value("res");
			const auto *data = value("data");
			const auto *fd = value("fd");
			const auto *size = value("size");
			if (!res || !data || !fd || !size)
				return;
			if (std::get<s64>(*res) != READ_BYTES || std::get<s64>(*fd) != 3 + e.cpu ||
			    std::get<u64>(*size) != READ_BYTES)
				fail(describe(ev) + " has other arguments than the call's");
			if (std::holds_alternative<std::monostate>(*data)) {
				fail(describe(ev) + " has no data");
				return;
			}
			const auto bytes = std::get<std::span<const u8>>(*data);
			if (bytes.size() > READ_BYTES)
				fail(describe(ev) + " has more data than was read");
			for (u32 i = 0; i < bytes.size(); ++i)
				if (bytes[i] != payload_byte(e.cpu, i)) {
					fail(describe(ev) + " data differs at byte " + std::to_string(i));
					break;
				}
			break;
		}
		case EV_GENERIC: {
			const auto *nr = value("nativeID");
			if (nr && std::get<u64>(*nr) != NR_GETPID)
				fail(describe(ev) + " names system call " + std::to_string(std::get<u64>(*nr)));
			break;
		}
		default:
			break;
		}
	}

	// Reads the records there are now, at most `limit` of them: writers on
	// four CPUs can outrun one reader for ever.
	void drain(dravik::Consumer &c, std::vector<ring_seen> &seen, u64 limit = ~0ULL)
	{
		for (u64 n = 0; n < limit; ++n) {
			auto e = c.next();
			if (!e)
				break;
			check_record(*e, seen);
		}
		for (const std::string &err : c.framing_errors())
			fail("framing: " + err);
	}

	// One consumer thread: sessions of open, configure, read while
	// changing settings, quiesce, account, close.
	void run_consumer(unsigned index)
	{
		std::mt19937 rng(1234 + index);
		auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
		while (!stop_.load(std::memory_order_relaxed) && failures_.load() == 0) {
			std::unique_ptr<dravik::Consumer> c;
			try {
				c = std::make_unique<dravik::Consumer>();
			} catch (const std::exception &ex) {
				fail(std::string("open: ") + ex.what());
				return;
			}
			std::vector<ring_seen> seen(CPUS);
			try {
				c->enable_tracepoint(TP_SLOT_SYS_EXIT);
				for (u32 slot : {TP_SLOT_SYS_ENTER, TP_SLOT_SCHED_SWITCH, TP_SLOT_SIGNAL_DELIVER})
					if (pick(2))
						c->enable_tracepoint(slot);
				for (u32 nr : {NR_CHDIR, NR_READ, NR_GETPID})
					if (pick(4))
						c->enable_syscall(nr);

				const auto session_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + pick(180));
				while (std::chrono::steady_clock::now() < session_end && !stop_.load(std::memory_order_relaxed)) {
					drain(*c, seen, 4096);
					switch (pick(9)) {
					case 0:
						c->set_snaplen(std::array<u32, 5>{16, 64, 80, 200, 4096}[pick(5)]);
						break;
					case 1:
						c->enable_dropping(1u << pick(8));
						break;
					case 2:
						c->disable_dropping();
						break;
					case 3:
						c->set_skip_failed(pick(2));
						break;
					case 4: {
						const u32 nr = std::array<u32, 3>{NR_CHDIR, NR_READ, NR_GETPID}[pick(3)];
						if (pick(2))
							c->enable_syscall(nr);
						else
							c->disable_syscall(nr);
						break;
					}
					case 5: {
						const u32 slot = std::array<u32, 3>{TP_SLOT_SYS_ENTER, TP_SLOT_SCHED_SWITCH,
										    TP_SLOT_SIGNAL_DELIVER}[pick(3)];
						if (pick(2))
							c->enable_tracepoint(slot);
						else
							c->disable_tracepoint(slot);
						break;
					}
					case 6:
						c->set_dynamic_snaplen(pick(2));
						break;
					default:
						std::this_thread::yield();
						break;
					}
				}

				// Every fourth session ends by closing under fire, with its
				// tracepoints still wanted: nothing to account for then,
				// but nothing a probe holds may be freed under it.
				if (pick(4) == 0) {
					c.reset();
					closed_under_fire_.fetch_add(1, std::memory_order_relaxed);
					sessions_.fetch_add(1, std::memory_order_relaxed);
					continue;
				}

				// Quiesce: with no slot wanted, no new event passes the
				// first filter; the grace period waits out the probes
				// that passed it before.
				for (u32 slot = 0; slot < TP_SLOT_COUNT; ++slot)
					c->disable_tracepoint(slot);
				synchronize_rcu();
				drain(*c, seen);

				for (const dravik::RingStats &st : c->stats()) {
					const ring_seen &s = seen.at(st.cpu);
					if (st.evt != s.read + st.dr_buf + st.dr_pf)
						fail("CPU " + std::to_string(st.cpu) + ": evt " + std::to_string(st.evt) + " but " +
						     std::to_string(s.read) + " read, dr_buf " + std::to_string(st.dr_buf) +
						     ", dr_pf " + std::to_string(st.dr_pf));
					if (st.pr != 0)
						fail("CPU " + std::to_string(st.cpu) + ": " + std::to_string(st.pr) + " re-entries");
					records_.fetch_add(s.read, std::memory_order_relaxed);
					dropped_.fetch_add(st.dr_buf + st.dr_pf, std::memory_order_relaxed);
				}
			} catch (const std::exception &ex) {
				fail(std::string("command: ") + ex.what());
			}
			sessions_.fetch_add(1, std::memory_order_relaxed);
		}
	}

	void fail(const std::string &what)
	{
		if (failures_.fetch_add(1) < 20)
			ADD_FAILURE() << what;
	}

	std::atomic<bool> stop_{false};
	std::atomic<u64> failures_{0};
	std::atomic<u64> fired_{0};
	std::atomic<u64> records_{0};
	std::atomic<u64> dropped_{0};
	std::atomic<u64> sessions_{0};
	std::atomic<u64> closed_under_fire_{0};
};

TEST_F(StressTest, EveryEventIsReadIntactOrCountedOnce)
{
	std::vector<std::thread> threads;
	for (unsigned cpu = 0; cpu < CPUS; ++cpu)
		threads.emplace_back([this, cpu] { run_cpu(cpu); });
	std::vector<std::thread> consumers;
	for (unsigned i = 0; i < CONSUMERS; ++i)
		consumers.emplace_back([this, i] { run_consumer(i); });

	const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration_seconds());
	while (std::chrono::steady_clock::now() < end && failures_.load() == 0)
		std::this_thread::sleep_for(10ms);
	stop_ = true;
	for (auto &t : consumers)
		t.join();
	for (auto &t : threads)
		t.join();

	RecordProperty("sessions", std::to_string(sessions_.load()));
	printf("stress: %llu rounds fired, %llu sessions (%llu closed under fire), %llu records read, %llu dropped\n",
	       static_cast<unsigned long long>(fired_.load()), static_cast<unsigned long long>(sessions_.load()),
	       static_cast<unsigned long long>(closed_under_fire_.load()),
	       static_cast<unsigned long long>(records_.load()), static_cast<unsigned long long>(dropped_.load()));
	EXPECT_EQ(failures_.load(), 0u);
	EXPECT_GT(sessions_.load(), 0u);
	EXPECT_GT(records_.load(), 0u);
}

}  // namespace
}  // namespace stress
