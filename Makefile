# Thin wrapper over CMake and CTest. `make test` installs what is missing, builds everything the
# suite needs and runs it; `make demo` builds the server and the client and runs the news demo.
JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
CMAKE ?= cmake
CTEST_DEFAULT := --output-on-failure --timeout 300 --progress
CTEST_ARGS ?= $(CTEST_DEFAULT)
DEPS ?= tools/install-deps.sh
, := ,
# Ninja when it is there (one line of progress instead of make's noise), decided when the
# recipe runs, after install-deps may have brought it. CMake's status lines stay quiet; what a
# build skips, and why, is still said.
configure = $(CMAKE) -S . -B $(1) --log-level=NOTICE \
            $$([ -f $(1)/CMakeCache.txt ] || ! command -v ninja >/dev/null || echo -G Ninja) $(2)
compile = $(CMAKE) --build $(1) -j $(JOBS) $(if $(2),--target $(2),) \
          $$([ -f $(1)/Makefile ] && echo -- --no-print-directory)

.PHONY: all build test test-asan test-tsan windows test-windows fuzz fuzz-ci fuzz-long torture \
        torture-tsan coverage analyze bench demo docs lint deps clean

all: build

build:
	@$(DEPS) build
	@$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON)
	@$(call compile,build)

test:
	@$(DEPS) test
	@$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON -DQUIRN_BUILD_TESTS=ON)
	@$(call compile,build)
	@cd build && ctest -j $(JOBS) $(CTEST_ARGS)

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(DEPS) test
	@$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DQUIRN_WERROR=ON -DQUIRN_SANITIZE=address$(,)undefined \
	  -DQUIRN_RESULT_CENSUS=ON)
	@$(call compile,build-asan)
	@python3 tools/result_census.py --reset --census build-asan/census
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) $(CTEST_ARGS)
	@# The census covers the whole suite only: a run of some tests (other CTEST_ARGS) skips it.
	@[ "$(CTEST_ARGS)" != "$(CTEST_DEFAULT)" ] || python3 tools/result_census.py --census build-asan/census

# The suite under ThreadSanitizer.
test-tsan:
	@$(DEPS) test
	@$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON -DQUIRN_SANITIZE=thread)
	@$(call compile,build-tsan)
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j $(JOBS) $(CTEST_ARGS)

# libquirn.dll and its import library (build-win), cross-built with MinGW-w64.
windows:
	@$(DEPS) windows
	@$(call configure,build-win,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON)
	@$(call compile,build-win)

# The Windows build's suite under Wine, in a Wine prefix of its own. The server is started (once
# an earlier one of the prefix has gone) and the prefix made ready first (a cold start otherwise
# holds ctest's output pipe open); the server started here is stopped at the end, whatever the
# result, and waited for. On a loaded machine a new prefix may still be settling when wineboot
# returns, and the first program then exits at once with nothing printed: one small test
# program is run until it answers, so that test discovery never meets that. Under load Wine
# now and then fails to start a program or to let one exit after its tests passed; a test that
# fails is run once more, so that only a failure that happens twice fails the suite.
WINE ?= /usr/lib/wine/wine64
WINESERVER ?= /usr/lib/wine/wineserver64
test-windows: windows
	@export WINEPREFIX=$(CURDIR)/build-win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="; \
	mkdir -p "$$WINEPREFIX" && $(WINESERVER) -w && $(WINESERVER) -p && \
	{ $(WINE) wineboot -i >/dev/null 2>&1 || true; }; \
	for i in 1 2 3 4 5 6 7 8 9 10; do \
	  $(WINE) build-win/test_wire.exe --gtest_list_tests >/dev/null 2>&1 && break; sleep 2; \
	done; \
	(cd build-win && ctest -j $(JOBS) $(CTEST_ARGS) --repeat until-pass:2); rc=$$?; \
	$(WINESERVER) -k; $(WINESERVER) -w; exit $$rc

# The fuzzers (clang): the reply path (fuzz_reply), every export's reply decoding
# (fuzz_exports), the record text codec (fuzz_record_text), quirnd's request side
# (fuzz_requests), its request reassembler alone (fuzz_request_pages) and its configuration
# files (fuzz_ini); fuzz/README.md. Each replays its saved corpus, then fuzzes for
# FUZZ_SECONDS, all of them at once (one process each, its output in
# build-fuzz/fuzz-<name>.log); what they find new goes to build-fuzz/corpus-<name>. fuzz-ci is
# the short run CI does, fuzz-long the hour each.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= reply exports record_text requests request_pages ini
fuzz:
	@$(DEPS) fuzz
	@$(call configure,build-fuzz,-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_BUILD_TESTS=OFF -DQUIRN_BUILD_FUZZ=ON -DQUIRN_WERROR=ON \
	  -DQUIRN_SANITIZE=address$(,)undefined)
	@$(call compile,build-fuzz,$(addprefix fuzz_,$(FUZZ_TARGETS)))
	@pids=; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus-$$t; \
	  ( build-fuzz/fuzz/fuzz_$$t -runs=0 fuzz/corpus/$$t && \
	    build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -timeout=20 \
	      -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus-$$t fuzz/corpus/$$t \
	  ) > build-fuzz/fuzz-$$t.log 2>&1 & pids="$$pids $$!"; \
	done; rc=0; for p in $$pids; do wait $$p || rc=1; done; \
	for t in $(FUZZ_TARGETS); do \
	  echo "== fuzz_$$t"; grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)|^#[0-9]+ +DONE|ERROR|SUMMARY' build-fuzz/fuzz-$$t.log || true; \
	done; \
	[ $$rc -eq 0 ] || { echo "a fuzzer failed: see build-fuzz/fuzz-*.log" >&2; exit 1; }

fuzz-ci:
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=30

fuzz-long:
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=3600

# The long form of the thread torture: 64 threads x 10,000 calls on one handle, handles opened
# and closed beside them, the peer dropping connections (the short form runs in make test).
TORTURE_CALLS ?= 10000
torture:
	@$(DEPS) test
	@$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON -DQUIRN_BUILD_TESTS=ON)
	@$(call compile,build,test_torture)
	@cd build && QUIRN_TORTURE_CALLS=$(TORTURE_CALLS) ctest --no-tests=error -R "^Torture[.]" $(CTEST_ARGS)

# The long form under ThreadSanitizer.
torture-tsan:
	@$(DEPS) test
	@$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON -DQUIRN_SANITIZE=thread)
	@$(call compile,build-tsan,test_torture)
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  QUIRN_TORTURE_CALLS=$(TORTURE_CALLS) ctest --no-tests=error -R "^Torture[.]" --timeout 3600 $(CTEST_ARGS)

# Line and branch coverage of the whole suite (gcovr): build-cov/coverage/index.html, and the
# figures of each layer on the terminal (tools/coverage_summary.py).
COVERAGE_FLAGS = --coverage -O0 -fprofile-update=atomic
coverage:
	@$(DEPS) coverage
	@$(call configure,build-cov,-DCMAKE_BUILD_TYPE=Debug -DQUIRN_WERROR=ON -DQUIRN_BUILD_TESTS=ON \
	  -DCMAKE_C_FLAGS="$(COVERAGE_FLAGS)" -DCMAKE_CXX_FLAGS="$(COVERAGE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage)
	@$(call compile,build-cov)
	find build-cov -name '*.gcda' -delete
	@cd build-cov && ctest -j $(JOBS) $(CTEST_ARGS)
	mkdir -p build-cov/coverage
	gcovr -r . --object-directory build-cov -j $(JOBS) --exclude-unreachable-branches \
	  --exclude-throw-branches --gcov-exclude '.*CompilerId.*' -f 'src/' -f 'server/' -f 'proto/' \
	  --html-details build-cov/coverage/index.html --txt build-cov/coverage/summary.txt \
	  --json-summary build-cov/coverage/summary.json --print-summary
	tools/coverage_summary.py build-cov/coverage/summary.json

# gcc -fanalyzer over src/, server/ and proto/, against the reviewed tools/analyzer-baseline.txt.
analyze:
	@$(DEPS) analyze
	@$(call configure,build-analyze,-DCMAKE_BUILD_TYPE=Debug -DQUIRN_BUILD_TESTS=OFF \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
	@$(call compile,build-analyze,quirn_static quirnd)
	tools/analyze.py build-analyze --jobs $(JOBS)

bench:
	@$(DEPS) bench
	@$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON -DQUIRN_BUILD_BENCH=ON)
	@$(call compile,build)
	build/bench/quirn_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	python3 bench/bench_python.py build
	/usr/bin/python3 bench/bench_small_queries.py build

# The main job in one command: quirnd on a free loopback port with a fresh data directory, and
# quirn running the news script against it (tools/demo). QUIRND_ADMIN_PASSWORD, if set, is the
# administrator's password. Only the server, the library and the client are built.
demo:
	@$(DEPS) demo
	@$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRN_WERROR=ON)
	@$(call compile,build,quirnd quirn_cli)
	@tools/demo/run.sh build

# The index of the exports and the guide, as HTML under build/docs/html (Doxygen).
docs:
	@$(DEPS) docs
	@$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	@$(call compile,build,docs)
	@echo "docs: build/docs/html/index.html"

# clang-format and clang-tidy over the whole tree, or LINT_PATHS.
lint:
	@$(DEPS) lint
	@tools/lint.sh $(LINT_PATHS)

# What building and testing need (as root; otherwise the line to run). Every target's
# packages: tools/install-deps.sh all.
deps:
	@$(DEPS) test lint

clean:
	rm -rf build build-asan build-tsan build-fuzz build-lint build-win build-cov build-analyze
