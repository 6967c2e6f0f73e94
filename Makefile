# Top-level driver. `make run` builds and runs the demo: the whole system end
# to end inside network namespaces of its own (needs root; nothing on the
# machine changes). `make test` builds once and runs every test. Both install
# what they need. `make daemon` starts the daemon alone for a newcomer to
# talk to. `make bench` runs every benchmark and prints the performance
# table.

PRESET ?= default
BUILD := build/$(PRESET)
RUN_DIR := $(CURDIR)/run

.PHONY: all deps build router run daemon test test-asan test-tsan test-clang test-sanitizers bench fuzz soak cross-test clean

all: build

# clang and its runtimes only for the builds that use them.
DEPS_EXTRAS := $(if $(filter clang,$(PRESET)),clang)
deps:
	@scripts/install-deps $(DEPS_EXTRAS)

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

# The programs alone, built for size (the router preset); footprint_bench
# reports their stripped sizes.
router: deps
	@cmake --preset router >/dev/null
	@cmake --build --preset router

# The demo: builds what it runs (talvorod, kestova, the test tun2socks and
# the demo program), then signs in, connects, fetches a page by name through
# the tunnel, shows the kill switch, disconnects and checks that the
# namespace is restored, printing every command and its output. Ctrl-C
# stops it at any point.
run: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) --target talvoro-demo
	@$(BUILD)/tests/demo/talvoro-demo -build-dir $(CURDIR)/$(BUILD) -source-dir $(CURDIR)

# The daemon in the foreground, state and socket under ./run, network
# changes disabled. Talk to it with, for example:
#   printf '{"command":"status"}\n' | socat - UNIX-CONNECT:run/talvorod.sock
daemon: build
	@mkdir -p $(RUN_DIR)
	@echo "talvorod: serving on $(RUN_DIR)/talvorod.sock (Ctrl-C stops)"
	$(BUILD)/src/cmd/talvorod/talvorod -state-dir $(RUN_DIR)/state \
	  -socket $(RUN_DIR)/talvorod.sock -netops disabled

test: build
	@ctest --preset $(PRESET)

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan
test-tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan
test-clang:
	@$(MAKE) --no-print-directory test PRESET=clang
test-sanitizers: test-asan test-tsan

# Every libFuzzer target built in the clang preset and run for FUZZ_SECONDS
# each (override: make fuzz FUZZ_SECONDS=120 FUZZERS="route_fuzz"), then a
# summary; fails when a target finds a crash.
FUZZ_SECONDS ?= 20
FUZZERS ?= $(sort $(basename $(notdir $(wildcard fuzz/*_fuzz.cc))))
fuzz:
	@scripts/install-deps clang
	@cmake --preset clang >/dev/null
	@cmake --build --preset clang --target $(FUZZERS)
	@scripts/run-fuzz build/clang $(FUZZ_SECONDS) $(FUZZERS)

# The long chaos soak (needs root; inside a namespace sandbox of its own):
# SOAK_EVENTS random events (default 10 000) against one always-on daemon
# with the nft kill switch, every invariant checked throughout, then its
# summary. SOAK_SEED repeats a run's sequence, SOAK_SECONDS bounds its
# events' wall time (default 6 hours), SOAK_KILL_SWITCH=iptables runs the
# other back-end, SOAK_VERBOSE=1 prints every event.
SOAK_EVENTS ?= 10000
SOAK_SECONDS ?= 21600
SOAK_KILL_SWITCH ?= nft
soak: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) --target chaos_soak talvorod kestova
	@SOAK_EVENTS=$(SOAK_EVENTS) SOAK_SECONDS=$(SOAK_SECONDS) SOAK_SEED=$(SOAK_SEED) \
	  TALVORO_BUILD_DIR=$(CURDIR)/$(BUILD) TALVORO_SOURCE_DIR=$(CURDIR) \
	  tests/privileged-run $(BUILD)/tests/e2e/chaos_soak \
	  --gtest_filter='KillSwitch/PrivilegedChaosSoak.*/$(SOAK_KILL_SWITCH)'

# Every benchmark, built in one go and run one after another (those that
# need root run in sandboxes of their own), then the performance table of
# their summary rows: figure, baseline, ratio and goal. Fails when a
# benchmark failed; a missed goal shows in the table.
BENCHES ?= $(sort $(basename $(notdir $(wildcard bench/*_bench.cc))))
BENCH_REPORT := $(CURDIR)/$(BUILD)/bench-report.jsonl
bench: deps router
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) --target bench_table $(BENCHES)
	@rm -f $(BENCH_REPORT)
	@for b in $(BENCHES); do \
	  echo "== $$b"; \
	  TALVORO_BENCH_REPORT=$(BENCH_REPORT) $(BUILD)/bench/$$b || \
	    printf '{"bench":"%s","failed":"exit status %s"}\n' "$$b" "$$?" >>$(BENCH_REPORT); \
	done
	@$(BUILD)/bench/bench_table $(BENCH_REPORT)

# A cross build for another processor and its unit tests under qemu-user
# (ARCH=arm64, s390x or armhf), in build/cross-$(ARCH); installs what it
# needs. See scripts/cross-test.
ARCH ?= arm64
cross-test:
	@scripts/cross-test $(ARCH)

clean:
	rm -rf build run
