# The two commands of the README: `make run` and `make test`. Everything else is a helper.
SHELL := /bin/bash
RELEASE_DIR := build/release
TEST_DIR := build/asan
CMAKE_FLAGS := -G Ninja -Wno-dev
# Compile jobs: one per core, but no more than the available memory holds at 2.5 GB each (the
# largest units of the ASan build need more than 1 GB). `make test JOBS=1` overrides it.
JOBS ?= $(shell awk -v cores=$$(nproc) '/^MemAvailable:/ { j = int($$2 / 1048576 / 2.5); \
  if (j > cores) j = cores; if (j < 1) j = 1; print j }' /proc/meminfo)
# `make run AUTH=1` serves the demo with authentication on; `make run FRESH=1` empties its stores.
AUTH ?= 0
FRESH ?= 0

.PHONY: deps build test run bench soak fuzz lint clean e2e-deps

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Debug build with AddressSanitizer and UBSan, scratch databases, every test; the databases
# are stopped whatever the outcome and the exit status is ctest's.
test: deps e2e-deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON -DVELMO_REQUIRE_E2E=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
	cmake --build $(TEST_DIR) -j $(JOBS)
	@set -o pipefail; \
	bash scripts/testdb.sh start > $(TEST_DIR)/testdb.env || { bash scripts/testdb.sh stop; exit 1; }; \
	source $(TEST_DIR)/testdb.env; export VELMO_REQUIRE_TESTDB=1; \
	export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1; \
	ctest --test-dir $(TEST_DIR) --output-on-failure --timeout 600; status=$$?; \
	bash scripts/testdb.sh stop; exit $$status

run: build
	AUTH=$(AUTH) FRESH=$(FRESH) bash scripts/demo.sh

# Benchmarks (never part of `make test`): a Release build with the load generator, the peer
# server from npm, then bench/bench.py, which writes bench/results.md.
bench: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@cd bench/peer && { [ -d node_modules/@bytebase/dbhub ] || npm ci --no-audit --no-fund; }
	python3 bench/bench.py --build $(RELEASE_DIR)

# Soak (never part of `make test`): velmo under 32 clients for SOAK_MINUTES (default 10) with
# zero failed calls and flat resident memory; the RSS curve lands in build/soak/rss.csv.
soak: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	python3 tests/faults/soak.py --build $(RELEASE_DIR)

# libFuzzer targets (clang, ASan+UBSan) under fuzz/, each run for FUZZ_SECONDS of processor time
# from its seeds; new corpus entries stay in build/fuzz/fuzz-scratch. `make test` replays the seeds.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 120
FUZZ_TARGETS := timeutil dsn config policy tool_args jose mcp
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVELMO_TESTS=OFF -DVELMO_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The MCP SDK clients, the conformance suites with the Node 22 the prerelease needs, and
# playwright-core for the portal's browser tests, pinned by the lockfile; installed again
# whenever the lockfile is newer than what npm last installed, with the project's own Node.js
# (scripts/node.sh) first on PATH so that install scripts run on the Node the tests run on.
e2e-deps:
	@node=$$(bash scripts/node.sh) && cd tests/e2e && { [ node_modules/.package-lock.json -nt package-lock.json ] || \
	  PATH="$$(dirname "$$node"):$$PATH" npm ci --no-audit --no-fund; }

# Formatting, then clang's thread-safety analysis over the annotated sources (a clang
# configuration in build/lint, syntax checks only).
lint:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')
	bash scripts/lint-threads.sh build/lint

clean:
	rm -rf build
