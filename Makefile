# The README's commands. Everything set-up related happens here, so that a
# fresh Debian machine needs only `make test` and `make run`.

JOBS         ?= $(shell nproc)
# `make fuzz`: seconds for each fuzz target. `make fuzz-ci`: seconds for all
# of them together, shared evenly, however many there are.
FUZZ_SECONDS ?= 30
FUZZ_TOTAL   ?= 360
TEST_DIR     := build/test
RELEASE_DIR  := build/release
TSAN_DIR     := build/tsan
# The fixtures the tests make with outside tools, one folder for both
# sanitizer builds: the ThreadSanitizer tests find the ones the test build's
# tests made (same recipes, same clone).
FIXTURE_DIR  := $(CURDIR)/build/fixtures
# Sanitized builds: line tables are all that sanitizer reports need, at a
# fraction of the compile time of full debug information.
SAN_FLAGS    ?= -gline-tables-only -O1

# Every build goes through ccache (set up by CMakeLists.txt); the cache lies
# outside the clone, in ccache's own folder unless CCACHE_DIR says otherwise.
export CCACHE_MAXSIZE ?= 20G

.PHONY: all deps test run release bench fuzz fuzz-ci tsan clean

# A build folder is configured again when this file (its flags) changes.

all: test

deps:
	@scripts/install-deps

# Test build (clang): AddressSanitizer + UndefinedBehaviorSanitizer, halting
# on the first report. The same build holds the libFuzzer targets. Warnings
# in our code are errors in every configuration.
$(TEST_DIR)/build.ninja: Makefile | deps
	CC=clang CXX=clang++ cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(SAN_FLAGS)" -DZELTO_SANITIZE=ON -DZELTO_WERROR=ON -DZELTO_FIXTURE_DIR="$(FIXTURE_DIR)"

# A failing run ends with the cases that failed (a page-test file's or a
# GoogleTest binary's own), which a log's tail would otherwise not show.
failed_cases = echo "=== failed cases:"; grep -a -E '^\s*not ok|^\[  FAILED  \]' "$(1)" | sort -u | tail -n 60

# The page tests spend most of their time waiting on a browser and the
# page's timers: one of them per two cores runs in a "browser" slot of its
# own, beside as many other tests as there are cores, instead of holding a
# core idle.
PAGE_SLOTS   ?= $(shell echo $$(( $(JOBS) / 2 > 0 ? $(JOBS) / 2 : 1 )))

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	scripts/test-costs seed $(TEST_DIR) scripts/test-costs.d/test.txt
	printf '{"version": {"major": 1, "minor": 0}, "local": [{"browser": [{"id": "0", "slots": %d}]}]}\n' \
	  $(PAGE_SLOTS) > "$(TEST_DIR)/test-resources.json"
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $$(( $(JOBS) + $(PAGE_SLOTS) )) \
	  --resource-spec-file "$(CURDIR)/$(TEST_DIR)/test-resources.json" --timeout 900 \
	  --output-log "$(TEST_DIR)/ctest.log" || { $(call failed_cases,$(TEST_DIR)/ctest.log); exit 1; }

# Release build (GCC, the compiler that proves the code warning-free: a
# warning in our code fails it): the program and the benchmarks.
$(RELEASE_DIR)/build.ninja: Makefile | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_BENCH=ON -DZELTO_TESTS=OFF \
	  -DZELTO_WERROR=ON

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

# zelto-bench holds most benchmarks (one file's: --benchmark_filter); the
# bench_* programs are those that need a process of their own.
bench: release
	@for b in $(RELEASE_DIR)/bench/zelto-bench $(RELEASE_DIR)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; done
	@echo "== bench/page_translation.mjs"; node bench/page_translation.mjs $(RELEASE_DIR)/zelto-cli/zelto

# libFuzzer targets, from the test build.
fuzz: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	scripts/fuzz-all $(TEST_DIR) per-target $(FUZZ_SECONDS)

fuzz-ci: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	scripts/fuzz-all $(TEST_DIR) total $(FUZZ_TOTAL)

# ThreadSanitizer build of the threaded modules' test programs, of whose
# tests it runs those that start threads (zelto-core/tests/threaded_tests.txt).
$(TSAN_DIR)/build.ninja: Makefile | deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(SAN_FLAGS)" -DZELTO_TSAN=ON -DZELTO_WERROR=ON -DZELTO_FIXTURE_DIR="$(FIXTURE_DIR)"

# Many of these tests spend part of their time waiting on their threads: one
# more at a time than there are cores keeps the cores busy.
tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	scripts/test-costs seed $(TSAN_DIR) scripts/test-costs.d/tsan.txt
	ctest --test-dir $(TSAN_DIR) --output-on-failure -j $$(( $(JOBS) + 1 )) --timeout 900 \
	  --output-log "$(TSAN_DIR)/ctest.log" || { $(call failed_cases,$(TSAN_DIR)/ctest.log); exit 1; }

clean:
	rm -rf build
