# Thin wrapper over CMake and CTest. `make test` builds everything and runs the whole suite.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_ARGS ?= --output-on-failure --timeout 300

.PHONY: all build test test-asan test-tsan fuzz fuzz-ci bench demo deps clean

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

# The reply-path fuzzer (clang), for FUZZ_SECONDS, after replaying the saved corpus.
FUZZ_SECONDS ?= 60
fuzz:
	$(CMAKE) -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_BUILD_TESTS=OFF -DQUIRN_BUILD_FUZZ=ON -DQUIRN_WERROR=ON \
	  -DQUIRN_SANITIZE=address,undefined
	$(CMAKE) --build build-fuzz -j $(JOBS) --target fuzz_reply
	mkdir -p build-fuzz/corpus
	build-fuzz/fuzz/fuzz_reply -runs=0 fuzz/corpus/reply
	build-fuzz/fuzz/fuzz_reply -max_total_time=$(FUZZ_SECONDS) -max_len=8192 build-fuzz/corpus fuzz/corpus/reply

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=30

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
	rm -rf build build-asan build-tsan build-fuzz
