# Two entry points on a fresh Debian machine:
#   make run   - the main job: dravik capture on a small real command
#   make test  - build and run every test
# Both install the Debian packages they need first. Also:
#   make bench  - the benchmarks, ending with a table (bench/run.sh)
#   make stress - the concurrency stress test for STRESS_SECONDS (300)
#   make fuzz   - every fuzzer for FUZZ_SECONDS (600) each (fuzz/run.sh)

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

DEB_PACKAGES := cmake g++ make pkg-config python3 libgtest-dev libgmock-dev libbenchmark-dev \
	libfmt-dev libcli11-dev nlohmann-json3-dev liburcu-dev libseccomp-dev

.PHONY: all deps configure build test run bench stress fuzz clean

all: build

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		if [ "$$(id -u)" -ne 0 ]; then \
			echo "dravik: missing Debian packages:$$missing; run as root or: sudo apt-get install -y$$missing" >&2; exit 1; \
		fi; \
		echo "installing:$$missing"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A small real command under dravik capture: its output on standard output,
# its events on standard error, the rings' counters at the end.
run: build
	$(BUILD)/tools/dravik/dravik capture --stats -- /bin/sh -c 'echo hello from a traced shell; ls / >/dev/null'

# Its own build directory: optimised, and never mixed with a test build.
BENCH_BUILD ?= build-bench
bench: deps
	BUILD=$(BENCH_BUILD) JOBS=$(JOBS) bench/run.sh

# `make test` runs the stress test for two seconds; this runs it long.
STRESS_SECONDS ?= 300
stress: build
	DRAVIK_STRESS_SECONDS=$(STRESS_SECONDS) $(BUILD)/tests/stress/dravik_stress

# A configuration of its own (clang-14 and libFuzzer, installed when
# missing); new inputs go to build-fuzz/corpus, findings to build-fuzz/artifacts.
FUZZ_SECONDS ?= 600
fuzz: deps
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh

clean:
	rm -rf $(BUILD)
