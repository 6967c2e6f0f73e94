# Top-level driver. `make run` starts the daemon for a newcomer to talk to;
# `make test` builds once and runs every test. Both install what they need.

PRESET ?= default
BUILD := build/$(PRESET)
RUN_DIR := $(CURDIR)/run

.PHONY: all deps build run test test-asan test-tsan test-clang test-sanitizers bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

# The daemon in the foreground, state and socket under ./run, network
# changes disabled. Talk to it with, for example:
#   printf '{"command":"status"}\n' | socat - UNIX-CONNECT:run/talvorod.sock
run: build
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

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build run
