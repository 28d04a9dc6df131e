# Makefile: the project's entry points. Each target sets up what is missing first.
#   make demo      run the main job
#   make test      run every test: the C++ unit tests (ctest) and the Python tests (pytest),
#                  ending with one line that sums up both
#   make sanitize  build everything with AddressSanitizer+UBSan, then ThreadSanitizer, and run
#                  the C++ unit tests and the whole Python suite under each
#   make soak      run the stress and soak scenarios at full size (SOAK_SCALE=1) and print figures
#                  (about 12 minutes)
#   make fuzz      build the libFuzzer targets with clang and run each for FUZZ_SECONDS (60)
#   make bench-cpp build the C++ micro-benchmarks in Release and run them
#   make bench     run the stream benchmarks (Release): table, build/bench/results.json and
#                  results.png, with the cost of the readers' hand-over clock from a build without
#                  it, then recording to /dev/shm against dd and a Python loop, then acquire
#                  against a read_into loop, and `pytarn show` of a 1 GiB recording against cat
#   make bench-publish  copy the last bench's results.json and results.png into docs/
#                  (performance.json, performance.png), the figures docs/performance.md shows
#   make wheel     build the wheel and repair it to a manylinux tag with auditwheel, into dist/

PYTHON ?= python3.11
VENV := .venv
VENV_PYTHON := $(VENV)/bin/python
# The exact versions .venv is made of; pyproject.toml names only compatible ranges.
CONSTRAINTS := constraints.txt
PIP_INSTALL := $(VENV_PYTHON) -m pip install -q --disable-pip-version-check -c $(CONSTRAINTS)
# CMake and Ninja come from .venv, which is not on PATH.
CMAKE_CONFIGURE := $(VENV)/bin/cmake -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)
TEST_BUILD := build/tests
JOBS ?= $(shell nproc)
# ctest's failures are printed in full and its passes only counted; each suite leaves a JUnit
# report, from which `make test` ends with one line that sums up both.
TEST_REPORT := $(VENV_PYTHON) scripts/test_report.py
CTEST_REPORT := $(abspath $(TEST_BUILD))/ctest.xml
PYTEST_REPORT := $(abspath $(TEST_BUILD))/pytest.xml
TEST_SUMMARY := $(TEST_REPORT) summary $(CTEST_REPORT) $(PYTEST_REPORT)

.PHONY: all system-deps venv install install-demo wheel test test-cpp test-python sanitize sanitize-address sanitize-thread fuzz soak bench-native bench-cpp bench bench-publish demo clean

all: install

# The Debian packages come first: on a bare Debian even `python3.11 -m venv` needs one.
system-deps:
	@PYTHON=$(PYTHON) ./scripts/install-system-deps.sh

# Build requirements come from pyproject.toml and their versions from the constraints file;
# the module is built without isolation so that its build directory is reused between runs.
$(VENV_PYTHON): | system-deps
	@echo "==> Creating $(VENV) with $(PYTHON)"
	$(PYTHON) -m venv $(VENV)

venv: $(VENV_PYTHON)
	@echo "==> Build tools into $(VENV)"
	@$(VENV_PYTHON) scripts/build_requirements.py > $(VENV)/build-requirements.txt
	@$(PIP_INSTALL) -r $(VENV)/build-requirements.txt

# `make demo` installs the package with what the demo needs; every other target (tests,
# wheel, benchmarks) with the test packages too.
install: EXTRAS := test,demo,view
install-demo: EXTRAS := demo

install install-demo: system-deps venv
	@echo "==> Building pytarn_device (C++, about half a minute the first time) and installing it into $(VENV)"
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_INSTALL) --no-build-isolation ".[$(EXTRAS)]"

WHEEL_DIR ?= dist

wheel: install
	$(VENV_PYTHON) scripts/build_wheel.py $(WHEEL_DIR)

$(TEST_BUILD)/build.ninja: CMakeLists.txt | venv system-deps
	@echo "==> Configuring the test build in $(TEST_BUILD)"
	$(CMAKE_CONFIGURE) -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPYTARN_BUILD_TESTS=ON -DPYTARN_BUILD_MODULE=OFF

test-cpp: $(TEST_BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(TEST_BUILD) -j $(JOBS)
	$(TEST_REPORT) ctest $(VENV)/bin/ctest --test-dir $(TEST_BUILD) --output-on-failure \
		--output-junit $(CTEST_REPORT) -j $(JOBS)

# A failure still ends with the line that sums up both suites, then fails the target.
test-python: install test-cpp
	rm -f $(PYTEST_REPORT)
	PYTARN_TEST_BUILD=$(abspath $(TEST_BUILD)) $(VENV_PYTHON) -m pytest --junitxml=$(PYTEST_REPORT) \
		|| { $(TEST_SUMMARY); exit 1; }

test: test-python
	@$(TEST_SUMMARY)

# The stress and soak scenarios of tests/test_soak.py at full size (make test runs them small),
# printing the figures of each: cycles, streams, bytes verified, threads and resident memory.
SOAK_SCALE ?= 1

soak: install test-cpp
	SOAK_SCALE=$(SOAK_SCALE) PYTARN_TEST_BUILD=$(abspath $(TEST_BUILD)) $(VENV_PYTHON) -m pytest -s -m soak tests/test_soak.py

# Sanitizers: everything (module, test plug-ins, simulator, unit tests) is built once with
# AddressSanitizer plus UndefinedBehaviorSanitizer and once with ThreadSanitizer, each in its own
# build directory so that switching between them rebuilds nothing. Each run goes through the
# C++ unit tests, then the whole Python suite in an interpreter that has the sanitizer's run-time
# preloaded and imports the sanitized module from the build directory. The environment of each
# run is in SANITIZE_ENV_<sanitizer>. Nothing is suppressed: the interpreter is not
# instrumented, so its own accesses are invisible to the sanitizers, and its lock is a pthread
# mutex, whose hand-overs ThreadSanitizer sees.
SANITIZERS := address thread
SANITIZE_BUILD_address := build/asan
SANITIZE_BUILD_thread := build/tsan
# Expanded only when used: on a bare machine gcc arrives with the system packages.
SANITIZE_RUNTIME_address = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
SANITIZE_RUNTIME_thread = $(shell gcc -print-file-name=libtsan.so)
# For the plug-in that tests/test_sdk.py builds from the project `python -m pytarn_sdk new` writes:
# the flags of cmake/TarnTargets.cmake.
SANITIZE_FLAGS_address := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
SANITIZE_FLAGS_thread := -fsanitize=thread -fno-omit-frame-pointer
# Leaks are checked in the unit tests only: in the interpreter every allocation of ours sits
# under CPython frames, so a suppression for CPython's own leaks would hide ours too. The
# Python tests count what the plug-ins allocate and release instead. PYTHONMALLOC=malloc puts
# Python's objects under the sanitizer's allocator, so that writing past a Python buffer is seen.
SANITIZE_ENV_address := ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc
SANITIZE_ENV_thread := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
SANITIZE_CTEST_ENV_address := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SANITIZE_CTEST_ENV_thread := $(SANITIZE_ENV_thread)
# What pytest skips under a sanitizer is marked no_sanitizer in the tests, with its reason.
SANITIZE_PYTEST ?=

sanitize: $(addprefix sanitize-,$(SANITIZERS))

$(addprefix sanitize-,$(SANITIZERS)): sanitize-%: | install
	$(CMAKE_CONFIGURE) -S . -B $(SANITIZE_BUILD_$*) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPYTARN_SANITIZE=$* -DPYTARN_BUILD_MODULE=ON -DPYTARN_BUILD_TESTS=ON \
		-DPython_EXECUTABLE=$(abspath $(VENV_PYTHON))
	$(VENV)/bin/cmake --build $(SANITIZE_BUILD_$*) -j $(JOBS)
	$(SANITIZE_CTEST_ENV_$*) $(TEST_REPORT) ctest $(VENV)/bin/ctest --test-dir $(SANITIZE_BUILD_$*) \
		--output-on-failure -j $(JOBS)
	$(SANITIZE_ENV_$*) LD_PRELOAD="$(SANITIZE_RUNTIME_$*)" PYTARN_TEST_SANITIZER=$* \
		PYTHONPATH=$(abspath $(SANITIZE_BUILD_$*)/src) \
		PYTARN_TEST_BUILD=$(abspath $(SANITIZE_BUILD_$*)) \
		PYTARN_TEST_SIMULATOR=$(abspath $(SANITIZE_BUILD_$*)/simulator/libtarn_simulator.so) \
		PYTARN_TEST_SANITIZE_FLAGS="$(SANITIZE_FLAGS_$*)" \
		$(VENV_PYTHON) -m pytest $(SANITIZE_PYTEST)

# Fuzzing: the libFuzzer targets of fuzz/, built with clang, each run for FUZZ_SECONDS on a
# scratch copy of its committed corpus after ctest has replayed that corpus (the inputs of
# every crash found so far). A crash leaves its input in $(FUZZ_BUILD)/crash-*: commit it to
# fuzz/corpus/<target>/ with the fix, where ctest replays it from then on. clang and libFuzzer's
# run-time are installed here, since nothing else needs them.
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 60
FUZZERS := stream_aligner_fuzzer event_queue_fuzzer

fuzz: | venv system-deps
	@PYTHON=$(PYTHON) ./scripts/install-system-deps.sh fuzz
	CXX=clang++-14 $(CMAKE_CONFIGURE) -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPYTARN_SANITIZE=fuzzer -DPYTARN_BUILD_FUZZERS=ON -DPYTARN_BUILD_MODULE=OFF -DPYTARN_BUILD_TESTS=OFF
	$(VENV)/bin/cmake --build $(FUZZ_BUILD) -j $(JOBS)
	$(VENV)/bin/ctest --test-dir $(FUZZ_BUILD) --output-on-failure
	for fuzzer in $(FUZZERS); do \
		rm -rf $(FUZZ_BUILD)/corpus/$$fuzzer && mkdir -p $(FUZZ_BUILD)/corpus/$$fuzzer && \
		$(FUZZ_BUILD)/fuzz/$$fuzzer -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_BUILD)/ \
			-print_final_stats=1 $(FUZZ_BUILD)/corpus/$$fuzzer fuzz/corpus/$$fuzzer || exit 1; \
	done

BENCH_BUILD := build/bench
# The modules once more, in Release, with the reader's hand-over clock read switched off: the
# bench weighs that read against the modules of $(BENCH_BUILD), built the same way but for it.
BENCH_NO_CLOCK_BUILD := build/bench-no-clock

# The benchmark-only native pieces (never installed): the floor extension, the ctypes peer
# library, the invoke-timing plug-in, the C++ micro-benchmarks, and the modules built beside
# them for the clock's figure.
bench-native: | venv system-deps
	$(CMAKE_CONFIGURE) -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DPYTARN_BUILD_BENCHMARKS=ON -DPYTARN_BUILD_MODULE=ON -DPYTARN_BUILD_TESTS=OFF \
		-DPython_EXECUTABLE=$(abspath $(VENV_PYTHON))
	$(VENV)/bin/cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(CMAKE_CONFIGURE) -S . -B $(BENCH_NO_CLOCK_BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS=-DPYTARN_NO_HANDOVER_CLOCK -DPYTARN_BUILD_MODULE=ON -DPYTARN_BUILD_TESTS=OFF \
		-DPython_EXECUTABLE=$(abspath $(VENV_PYTHON))
	$(VENV)/bin/cmake --build $(BENCH_NO_CLOCK_BUILD) -j $(JOBS) --target pytarn_device pytarn_stream_reader pytarn_stream_recorder

bench-cpp: bench-native
	$(BENCH_BUILD)/bench/event_queue_bench
	$(BENCH_BUILD)/bench/view_summary_bench

# The module itself comes from `make install`, which builds it in Release.
bench: install bench-native
	$(VENV_PYTHON) bench/run_bench.py $(BENCH_BUILD) --without-clock $(BENCH_NO_CLOCK_BUILD)
	$(VENV_PYTHON) bench/record_bench.py /dev/shm
	$(VENV_PYTHON) bench/acquire_bench.py
	$(VENV_PYTHON) bench/show_bench.py /dev/shm

# A run leaves the tree as it was; the published figures change only when a person asks.
bench-publish:
	@test -f $(BENCH_BUILD)/results.json -a -f $(BENCH_BUILD)/results.png \
		|| { echo "no results in $(BENCH_BUILD): run make bench first"; exit 1; }
	cp $(BENCH_BUILD)/results.json docs/performance.json
	cp $(BENCH_BUILD)/results.png docs/performance.png

demo: install-demo
	$(VENV_PYTHON) examples/demo.py

clean:
	rm -rf build $(VENV)
