// Cost per event of the record path and of the consumer side, each beside
// its lower bound measured in the same run:
//
//   record/<event>/<consumers>/engine  one tracepoint hit through the probe,
//                                      the engine and the filler, recorded
//                                      for every consumer
//   record/<event>/<consumers>/bound   the identical finished record copied
//                                      into each consumer's ring, head
//                                      published
//   read/<event>/reader                a ring full of those records walked
//                                      with RingReader and decoded
//   read/<event>/bound                 the same records copied out of the
//                                      ring, tail published
//
// The consumers drain their rings after every event (tail = head), in the
// engine and the bound loops alike, so neither ever meets a full ring.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_world.h"
#include "driver/kernel/atomic.h"
#include "driver/src/main/ppm_consumer.h"
#include "userspace/event_decoder.h"
#include "userspace/ring_reader.h"

namespace bench {
namespace {

[[noreturn]] void fail(benchmark::State &state, const std::string &why)
{
	state.SkipWithError(why.c_str());
	fprintf(stderr, "dravik bench: %s\n", why.c_str());
	std::exit(1);
}

// Fires once on empty rings and returns the record every consumer got.
std::vector<u8> first_record(benchmark::State &state, world &w)
{
	w.fire();
	for (unsigned i = 0; i < w.consumer_count(); ++i)
		if (w.ring(i)->records_written != 1)
			fail(state, "the event was not recorded for every consumer");
	std::vector<u8> rec = w.record_at(0);
	if (auto err = dravik::check_record(rec, dravik::default_event_table()))
		fail(state, "the recorded event is malformed: " + *err);
	if (!dravik::decode_event(rec, 0))
		fail(state, "the recorded event does not decode");
	w.drain();
	return rec;
}

void record_engine(benchmark::State &state, event_case ev, unsigned consumers)
{
	world w(consumers, ev);
	const std::vector<u8> rec = first_record(state, w);
	for (auto _ : state) {
		w.fire();
		w.drain();
	}
	for (unsigned i = 0; i < consumers; ++i) {
		const ppm_ring_status *st = w.ring(i)->status;
		if (st->evt != w.ring(i)->records_written)
			fail(state, "events were dropped during the run");
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.size() * consumers));
	state.counters["record_bytes"] = static_cast<double>(rec.size());
}

void record_bound(benchmark::State &state, event_case ev, unsigned consumers)
{
	world w(consumers, ev);
	const std::vector<u8> rec = first_record(state, w);
	const u32 ring_bytes = w.ring_bytes();
	for (auto _ : state) {
		for (unsigned i = 0; i < consumers; ++i)
			copy_and_publish(w.ring(i), ring_bytes, rec);
		w.drain();
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.size() * consumers));
	state.counters["record_bytes"] = static_cast<double>(rec.size());
}

// A ring filled with the case's records by the engine, as a consumer maps it.
struct full_ring {
	doubled_ring ring;
	std::vector<std::pair<u32, u32>> records;  // offset, len
	u64 bytes = 0;

	full_ring(benchmark::State &state, event_case ev) : ring(8u << 20)
	{
		world w(1, ev, ring.ring_bytes());
		ppm_cpu_ring *r = w.ring(0);
		for (u32 before = 0;; before = r->records_written) {
			w.fire();
			if (r->records_written == before)
				break;
		}
		ring.load_from(r);
		u32 off = 0;
		const u32 head = ring.status()->head;
		while (off != head) {
			ppm_event_header h;
			memcpy(&h, ring.data() + off, sizeof h);
			const u32 len = h.len;
			records.emplace_back(off, len);
			bytes += len;
			off = (off + len) % ring.ring_bytes();
		}
		if (records.empty())
			fail(state, "no record in the filled ring");
	}
};

// Consumers publish tail once per batch, not once per record.
constexpr u64 COMMIT_EVERY = 64;

void read_decode(benchmark::State &state, event_case ev)
{
	full_ring full(state, ev);
	ppm_ring_status *st = full.ring.status();
	for (auto _ : state) {
		st->tail = 0;
		dravik::RingReader reader(st, full.ring.data(), full.ring.ring_bytes(), dravik::RingLayout::double_mapped);
		u64 n = 0;
		while (auto rec = reader.next()) {
			dravik::DecodeResult d = dravik::decode_event(rec.bytes, 0);
			if (!d)
				fail(state, "a record does not decode: " + d.error());
			benchmark::DoNotOptimize(d->params().data());
			reader.advance();
			if (++n % COMMIT_EVERY == 0)
				reader.commit();
		}
		reader.commit();
		if (n != full.records.size())
			fail(state, "the reader stopped early");
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * full.records.size()));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * full.bytes));
	state.counters["record_bytes"] = static_cast<double>(full.bytes) / static_cast<double>(full.records.size());
}

void read_bound(benchmark::State &state, event_case ev)
{
	full_ring full(state, ev);
	ppm_ring_status *st = full.ring.status();
	std::vector<u8> out(64 * 1024);
	const u32 ring_bytes = full.ring.ring_bytes();
	for (auto _ : state) {
		u64 n = 0;
		for (auto [off, len] : full.records) {
			memcpy(out.data(), full.ring.data() + off, len);
			benchmark::DoNotOptimize(out.data());
			if (++n % COMMIT_EVERY == 0)
				smp_store_release(&st->tail, (off + len) % ring_bytes);
		}
		smp_store_release(&st->tail, 0u);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * full.records.size()));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * full.bytes));
	state.counters["record_bytes"] = static_cast<double>(full.bytes) / static_cast<double>(full.records.size());
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv)
{
	using namespace bench;
	for (const case_info &c : all_cases()) {
		for (unsigned consumers : {1u, 5u}) {
			const std::string base = std::string("record/") + c.name + "/" + std::to_string(consumers);
			benchmark::RegisterBenchmark((base + "/engine").c_str(), record_engine, c.id, consumers);
			benchmark::RegisterBenchmark((base + "/bound").c_str(), record_bound, c.id, consumers);
		}
	}
	for (const case_info &c : all_cases()) {
		const std::string base = std::string("read/") + c.name;
		benchmark::RegisterBenchmark((base + "/reader").c_str(), read_decode, c.id);
		benchmark::RegisterBenchmark((base + "/bound").c_str(), read_bound, c.id);
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
