// Writes seed inputs made of real records: rings the engine filled (one
// that wraps, in both layouts) for the record reader, and a capture file of
// the same records for the capture-file reader. Run once when the record
// format changes; the files go to fuzz/corpus/.
//
// usage: fuzz_make_seeds <corpus dir>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_proc.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_ioctl.h"
#include "driver/src/main/ppm_params.h"
#include "driver/src/main/ppm_probes.h"
#include "driver/src/main/ppm_record.h"
#include "userspace/capture_file.h"

namespace {

void write_file(const std::string &path, const std::vector<u8> &bytes)
{
	std::ofstream out(path, std::ios::binary);
	out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A ring of `ring_bytes` with the events of a small workload, read up to
// `consumed` records so that the rest wraps.
struct ring_image {
	std::vector<u8> data;
	u32 head = 0, tail = 0;
	std::vector<std::vector<u8>> records;
};

ring_image fill(u32 ring_bytes)
{
	sim::reset();
	sim::set_possible_cpus(1);
	g_buffer_bytes_dim = ring_bytes;
	mutex_lock(&g_consumer_mutex);
	ppm_consumer_state *c = ppm_create_consumer(sim::create_task(900, 900));
	ppm_cpu_ring *ring = ppm_consumer_ring(c, 0);
	ppm_reset_consumer_settings(c);
	reset_ring_buffer(ring);
	ring->open = true;
	c->tp_set = (1u << TP_SLOT_COUNT) - 1;
	for (auto &w : c->syscall_mask)
		w = ~0UL;
	mutex_unlock(&g_consumer_mutex);

	task_struct *t = sim::create_task(100, 100);
	sim::set_comm(t, "seed");
	sim::set_args(t, {"/bin/seed", "--flag"});
	sim::set_env(t, {"HOME=/root"});
	sim::map_user_bytes(t, 0x400000, "/tmp/x", 7);
	pt_regs regs{};
	auto call = [&](long nr, u64 a0, s64 ret) {
		regs = {};
		regs.syscallno = static_cast<s32>(nr);
		regs.orig_x0 = a0;
		regs.regs[0] = static_cast<u64>(ret);
		sim::set_current(t);
		syscall_exit_probe(nullptr, &regs, ret);
	};
	ring_image img;
	for (int round = 0; round < 40; ++round) {
		call(172, 0, 100);           // generic
		call(49, 0x400000, 0);       // chdir, a path from user memory
		call(49, 0x400000, -2);      // a failed one
		call(220, 0x11, 101);        // clone, a process snapshot
		sched_switch_probe(nullptr, false, t, t);
		sim::advance_time_ns(1000);
		// Consume the first half once, so that later records wrap.
		if (round == 20) {
			ring->status->tail = ring->status->head;
		}
	}
	img.head = ring->status->head;
	img.tail = ring->status->tail;
	img.data.assign(ring->data, ring->data + ring_bytes);
	for (u32 off = img.tail; off != img.head;) {
		ppm_event_header h;
		for (u32 i = 0; i < sizeof h; ++i)
			reinterpret_cast<u8 *>(&h)[i] = img.data[(off + i) % ring_bytes];
		std::vector<u8> rec(h.len);
		for (u32 i = 0; i < h.len; ++i)
			rec[i] = img.data[(off + i) % ring_bytes];
		img.records.push_back(std::move(rec));
		off = (off + h.len) % ring_bytes;
	}
	mutex_lock(&g_consumer_mutex);
	ring->open = false;
	check_remove_consumer(c, true);
	mutex_unlock(&g_consumer_mutex);
	return img;
}

std::vector<u8> reader_input(const ring_image &img, bool plain)
{
	std::vector<u8> in(9);
	memcpy(in.data(), &img.head, 4);
	memcpy(in.data() + 4, &img.tail, 4);
	in[8] = plain ? 1 : 0;
	in.insert(in.end(), img.data.begin(), img.data.end());
	return in;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
		return 2;
	}
	const std::string dir = argv[1];
	const ring_image img = fill(16384);
	write_file(dir + "/record_reader/seed-wrapped-doubled", reader_input(img, false));
	write_file(dir + "/record_reader/seed-wrapped-plain", reader_input(img, true));

	dravik::CaptureHeader h;
	h.driver_version = PPM_DRIVER_VERSION;
	h.api_version = PPM_API_CURRENT_VERSION;
	h.schema_version = PPM_SCHEMA_CURRENT_VERSION;
	h.cpu_count = 1;
	h.ring_bytes = 16384;
	h.start_ns = 1'700'000'000'000'000'000ULL;
	{
		dravik::CaptureWriter w(dir + "/capture_file/seed-records", h);
		for (size_t i = 0; i < img.records.size() && i < 12; ++i)
			w.write(img.records[i]);
		w.close();
	}
	printf("%zu records in the seeds\n", img.records.size());
	sim::reset();
	return 0;
}
