# The README's commands. Everything set-up related happens here, so that a
# fresh Debian machine needs only `make test` and `make run`.

JOBS        ?= $(shell nproc)
# Every build goes through ccache with its cache outside the clone; paths are
# taken relative to the clone so that clones elsewhere share the same entries.
export CCACHE_BASEDIR  ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_MAXSIZE  ?= 20G
FUZZ_SECONDS ?= 30
TEST_DIR    := build/test
RELEASE_DIR := build/release
FUZZ_DIR    := build/fuzz
TSAN_DIR    := build/tsan

.PHONY: all deps test run release bench fuzz tsan clean

all: test

deps:
	@scripts/install-deps

# Test build: AddressSanitizer + UndefinedBehaviorSanitizer, halting on the first report.
$(TEST_DIR)/build.ninja: | deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DZELTO_SANITIZE=ON

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) --timeout 900

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_BENCH=ON -DZELTO_TESTS=OFF

# With a display, `make run` opens the desktop window; without one it starts
# `zelto serve`: open the address it prints in a browser.
run: deps $(RELEASE_DIR)/build.ninja
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  cmake --build $(RELEASE_DIR) -j $(JOBS) --target zelto-gui && $(RELEASE_DIR)/zelto-gui/zelto-gui; \
	else \
	  cmake --build $(RELEASE_DIR) -j $(JOBS) --target zelto && $(RELEASE_DIR)/zelto-cli/zelto serve; \
	fi

# Release build of everything (program and benchmarks), without running them.
release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

bench: release
	@for b in $(RELEASE_DIR)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; done

# libFuzzer targets (clang), each run for FUZZ_SECONDS.
$(FUZZ_DIR)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_FUZZ=ON

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for f in $(FUZZ_DIR)/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; echo "== $$f ($(FUZZ_SECONDS) s)"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$(basename $$f); \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -print_final_stats=1 \
	    $(FUZZ_DIR)/corpus/$$(basename $$f) || exit 1; done

# Thread-sanitizer build of the tests that exercise threads.
$(TSAN_DIR)/build.ninja: | deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DZELTO_TSAN=ON

tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -R 'Thread|Concurr|Job' --timeout 900

clean:
	rm -rf build
