# The two commands a user needs: `make run` and `make test`. Both install what
# is missing (Debian packages, as root), configure, build, then run.

ifdef CI
WERROR := -DKESTROM_WERROR=ON
endif
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 60
TSAN_RUNS ?= 200
VALGRIND := valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
            --errors-for-leak-kinds=all

BENCH_ARGS ?= --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
              --benchmark_enable_random_interleaving=true

PREFIX ?= /usr/local

.PHONY: all deps configure build run test test-arm64 install wheel asan tsan memcheck fuzz bench lint clean

all: build

deps:
	@scripts/install-deps base

configure: deps
	cmake --preset default $(WERROR) $(CMAKE_ARGS)

build: configure
	cmake --build --preset default -j $(JOBS)

# The checker and the library it checks, nothing else.
run: configure
	cmake --build --preset default -j $(JOBS) --target no_secret_leak
	build/bin/no_secret_leak

# After the tests, the suites this build left out (a toolchain missing), and
# why: they are the last lines, whether the tests passed or not.
test: build
	status=0; ctest --preset default -j $(JOBS) || status=$$?; \
	cat build/left-out-suites.txt; exit $$status

# The library and its tests cross-built for arm64 (build-arm64/) and run
# under qemu-aarch64; the tests emulation cannot run are named at the end,
# each with its reason. Installs what is missing (Debian packages, as root).
test-arm64:
	JOBS=$(JOBS) scripts/test-arm64 $(WERROR) $(CMAKE_ARGS)

# Installs the library, its headers, the CMake package and kestrom_core.pc
# under PREFIX, and the Java package's jar under PREFIX/share/java. Static by
# default; CMAKE_ARGS=-DBUILD_SHARED_LIBS=ON for shared, which installs the
# Python package too. Builds only what it installs (kestrom_install_parts):
# the headers and package files are written when configuring.
install: configure
	cmake --build --preset default -j $(JOBS) --target kestrom_install_parts
	cmake --install build --prefix $(PREFIX)

# The Python package's wheel, build/kestrom-VERSION-cp311-abi3-manylinux_*.whl:
# the package, the shared library (Release) and the libraries it links, with
# their licences; then its install test, offline in a fresh virtual
# environment. Its build tools come from PyPI into build/wheel/venv, pinned
# (python/wheel/requirements.txt). Installs what is missing (Debian packages,
# as root).
wheel:
	JOBS=$(JOBS) scripts/build-wheel $(WERROR)

# AddressSanitizer + UndefinedBehaviorSanitizer (clang, no recovery): every
# test, the checker among them.
asan:
	@scripts/install-deps base clang
	cmake --preset asan $(WERROR)
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# ThreadSanitizer: every test, then the checker on three threads, often
# enough that its cases run at the same time.
tsan:
	@scripts/install-deps base clang
	cmake --preset tsan $(WERROR)
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 scripts/overlapping-runs build-tsan/bin/no_secret_leak $(TSAN_RUNS) 3

# valgrind memcheck over the checker and the unit tests: no errors, no leaks.
# The stream tests that seal or open several MiB on several threads are left
# out: under valgrind they take minutes, and tsan runs them.
# The C tests' out-of-memory cases are left out: valgrind itself runs out of
# the address space they limit, and stops the program.
# Then the constant-time check: no branch or memory address depends on a
# secret, and its control, a planted one, is reported. Configured again once
# valgrind is there, since the check needs its header.
memcheck: build
	@scripts/install-deps valgrind
	cmake --preset default $(WERROR) $(CMAKE_ARGS) > /dev/null
	cmake --build --preset default -j $(JOBS)
	$(VALGRIND) build/bin/no_secret_leak --test-threads 3
	$(VALGRIND) build/bin/no_secret_leak --format junit > /dev/null
	$(VALGRIND) build/bin/kestrom_core_tests --gtest_brief=1
	$(VALGRIND) build/bin/kestrom_random_source_tests --gtest_brief=1
	$(VALGRIND) build/bin/kestrom_stream_tests --gtest_brief=1 \
	  --gtest_filter='-*OnOneTwoOrFourThreads*:*LargeStream*:*ManyThreads*'
	build/bin/getrandom_fails EIO -- $(VALGRIND) build/bin/kestrom_random_failure_tests --gtest_brief=1
	$(VALGRIND) build/bin/kestrom_c_interface_tests --gtest_brief=1
	$(VALGRIND) build/bin/kestrom_c_tests
	build/bin/getrandom_fails EIO -- $(VALGRIND) build/bin/kestrom_c_tests --group failing_random
	scripts/constant-time-check build/bin/constant_time_check core/consttime/consttime.supp

# libFuzzer (clang): each target for FUZZ_SECONDS seconds from the seed corpus.
fuzz:
	@scripts/install-deps base clang
	cmake --preset fuzz $(WERROR)
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzzers build-fuzz/bin $(FUZZ_SECONDS)

# clang-tidy over the library's sources, with the checks in .clang-tidy.
lint: configure
	@scripts/install-deps clang
	clang-tidy-14 -p build --quiet core/src/*.cpp

# Benchmarks (Release): the library beside each candidate library's
# primitives, with the ratio tables (the library calls sodium_init() itself
# when it is loaded), then each language package's per-call costs beside the
# C call. Writes build/bench.json and the chart build/bench.svg. Fails when a
# ratio misses its target.
bench:
	@scripts/install-deps base bench
	cmake --preset release $(WERROR)
	cmake --build --preset release -j $(JOBS)
	@mkdir -p build
	build-release/bin/at_rest_bench $(BENCH_ARGS) --plot-data=build/bench.dat \
	  --benchmark_out=build/bench.json --benchmark_out_format=json; \
	status=$$?; \
	gnuplot -e "data='build/bench.dat'; out='build/bench.svg'" core/bench/bench.gnuplot || status=1; \
	echo; echo "Python: one call through the package, against the C call measured above"; \
	KESTROM_CORE_LIBRARY=build-release/shared/libkestrom_core.so.0 /usr/bin/python3 \
	  python/bench/per_call.py --c-results build/bench.json || status=1; \
	echo; echo "Swift: one call through KestromCore beside the same C call, measured in one run"; \
	build-release/swift/KestromBench || status=1; \
	echo; echo "Java: one call through org.kestrom.core, against the C call measured above"; \
	java -cp 'build-release/java/*:build-release/java/bench-classes' \
	  org.kestrom.core.bench.PerCall --c-results build/bench.json || status=1; \
	echo; echo "Java: GetPrimitiveArrayCritical (as the JNI library takes arrays) against Get/SetByteArrayRegion copies, interleaved"; \
	java -cp 'build-release/java/*:build-release/java/bench-classes' org.kestrom.core.bench.ArrayAccess \
	  --library build-release/java/bench-lib/libkestrom_array_access.so || status=1; \
	echo; echo "Node: one call through the package kestrom beside the same C call, measured in one run"; \
	NODE_PATH=build-release/node/staged /usr/bin/node node/bench/per_call.js \
	  --c-calls build-release/node/bench/c_calls.node --c-results build/bench.json || status=1; \
	echo "chart: build/bench.svg"; exit $$status

clean:
	rm -rf build build-*
