# Thin wrapper over CMake and CTest. `make test` builds everything and runs the whole suite.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_ARGS ?= --output-on-failure --timeout 300

.PHONY: all build test test-asan test-tsan fuzz fuzz-ci fuzz-long torture coverage analyze bench demo deps clean

all: build

build:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON -DQUIRN_BUILD_BENCH=ON
	$(CMAKE) --build build -j $(JOBS)

test: build
	cd build && ctest -j $(JOBS) $(CTEST_ARGS)

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUIRN_WERROR=ON -DQUIRN_SANITIZE=address,undefined
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) $(CTEST_ARGS)

# The suite under ThreadSanitizer.
test-tsan:
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON -DQUIRN_SANITIZE=thread
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j $(JOBS) $(CTEST_ARGS)

# The fuzzers (clang): the reply path (fuzz_reply) and every export's reply decoding
# (fuzz_exports). Each replays its saved corpus, then fuzzes for FUZZ_SECONDS; what it finds
# new goes to build-fuzz/corpus-<name>. fuzz-ci is the short run CI does, fuzz-long the hour.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= reply exports record_text
fuzz:
	$(CMAKE) -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_BUILD_TESTS=OFF -DQUIRN_BUILD_FUZZ=ON -DQUIRN_WERROR=ON \
	  -DQUIRN_SANITIZE=address,undefined
	$(CMAKE) --build build-fuzz -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus-$$t; \
	  build-fuzz/fuzz/fuzz_$$t -runs=0 fuzz/corpus/$$t; \
	  build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -timeout=20 \
	    -print_final_stats=1 build-fuzz/corpus-$$t fuzz/corpus/$$t; \
	done

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=30

fuzz-long:
	$(MAKE) fuzz FUZZ_SECONDS=1800

# The long form of the thread torture: 64 threads x 10,000 calls on one handle, handles opened
# and closed beside them, the peer dropping connections (the short form runs in make test).
TORTURE_CALLS ?= 10000
torture: build
	cd build && QUIRN_TORTURE_CALLS=$(TORTURE_CALLS) ctest -L torture $(CTEST_ARGS)

# Line and branch coverage of the whole suite (gcovr): build-cov/coverage/index.html, and the
# figures of each layer on the terminal (tools/coverage_summary.py).
COVERAGE_FLAGS = --coverage -O0 -fprofile-update=atomic
coverage:
	$(CMAKE) -S . -B build-cov -DCMAKE_BUILD_TYPE=Debug -DQUIRN_WERROR=ON \
	  -DCMAKE_C_FLAGS="$(COVERAGE_FLAGS)" -DCMAKE_CXX_FLAGS="$(COVERAGE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage
	$(CMAKE) --build build-cov -j $(JOBS)
	find build-cov -name '*.gcda' -delete
	cd build-cov && ctest -j $(JOBS) $(CTEST_ARGS)
	mkdir -p build-cov/coverage
	gcovr -r . --object-directory build-cov -j $(JOBS) --exclude-unreachable-branches \
	  --exclude-throw-branches --gcov-exclude '.*CompilerId.*' -f 'src/' -f 'server/' -f 'proto/' \
	  --html-details build-cov/coverage/index.html --txt build-cov/coverage/summary.txt \
	  --json-summary build-cov/coverage/summary.json --print-summary
	tools/coverage_summary.py build-cov/coverage/summary.json

# gcc -fanalyzer over src/, server/ and proto/, against the reviewed tools/analyzer-baseline.txt.
analyze:
	$(CMAKE) -S . -B build-analyze -DCMAKE_BUILD_TYPE=Debug -DQUIRN_BUILD_TESTS=OFF \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	$(CMAKE) --build build-analyze -j $(JOBS) --target quirn_static quirnd
	tools/analyze.py build-analyze --jobs $(JOBS)

bench: build
	build/bench/quirn_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	python3 bench/bench_python.py build

# The main job in one command: quirnd on a free loopback port with a fresh data directory, and
# quirn running the news script against it (tools/demo). QUIRND_ADMIN_PASSWORD, if set, is the
# administrator's password.
demo: build
	tools/demo/run.sh build

# What a fresh Debian machine needs (run as root, or prefix with sudo).
deps:
	tools/install-deps.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-cov build-analyze
