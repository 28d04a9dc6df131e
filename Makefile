# Makefile: the project's entry points. Each target sets up what is missing first.
#   make demo      run the main job
#   make test      run every test: the C++ unit tests (ctest) and the Python tests (pytest)
#   make sanitize  build and run the C++ unit tests under AddressSanitizer and ThreadSanitizer
#   make bench-cpp build the C++ micro-benchmarks in Release and run them
#   make bench     run the stream benchmarks (Release): table, bench/results.json, bench/results.png

PYTHON ?= python3.11
VENV := .venv
VENV_PYTHON := $(VENV)/bin/python
TEST_BUILD := build/tests
JOBS ?= $(shell nproc)

.PHONY: all system-deps venv install test test-cpp test-python sanitize sanitize-address sanitize-thread bench-native bench-cpp bench demo clean

all: install

system-deps:
	@./scripts/install-system-deps.sh

# Build requirements come from pyproject.toml, so the pins live in one place; the module is
# built without isolation so that its build directory is reused between runs.
$(VENV_PYTHON):
	$(PYTHON) -m venv $(VENV)

venv: $(VENV_PYTHON)
	@$(VENV_PYTHON) scripts/build_requirements.py > $(VENV)/build-requirements.txt
	@$(VENV_PYTHON) -m pip install -q --disable-pip-version-check -r $(VENV)/build-requirements.txt

install: system-deps venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV_PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation ".[test,demo]"

$(TEST_BUILD)/build.ninja: CMakeLists.txt | venv system-deps
	$(VENV)/bin/cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPYTARN_BUILD_TESTS=ON -DPYTARN_BUILD_MODULE=OFF

test-cpp: $(TEST_BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(TEST_BUILD) -j $(JOBS)
	$(VENV)/bin/ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)

test-python: install test-cpp
	PYTARN_TEST_BUILD=$(abspath $(TEST_BUILD)) $(VENV_PYTHON) -m pytest

test: test-python

# One build directory per sanitizer, so that switching between them rebuilds nothing.
SANITIZERS := address thread
SANITIZE_BUILD_address := build/asan
SANITIZE_BUILD_thread := build/tsan

sanitize: $(addprefix sanitize-,$(SANITIZERS))

$(addprefix sanitize-,$(SANITIZERS)): sanitize-%: | venv system-deps
	$(VENV)/bin/cmake -S . -B $(SANITIZE_BUILD_$*) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPYTARN_SANITIZE=$* -DPYTARN_BUILD_MODULE=OFF -DPYTARN_BUILD_TESTS=ON
	$(VENV)/bin/cmake --build $(SANITIZE_BUILD_$*) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ASAN_OPTIONS="detect_leaks=1" \
		$(VENV)/bin/ctest --test-dir $(SANITIZE_BUILD_$*) --output-on-failure -j $(JOBS)

BENCH_BUILD := build/bench

# The benchmark-only native pieces (never installed): the floor extension, the ctypes peer
# library, the invoke-timing plug-in and the C++ micro-benchmarks.
bench-native: | venv system-deps
	$(VENV)/bin/cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DPYTARN_BUILD_BENCHMARKS=ON -DPYTARN_BUILD_MODULE=OFF -DPYTARN_BUILD_TESTS=OFF \
		-DPython_EXECUTABLE=$(abspath $(VENV_PYTHON))
	$(VENV)/bin/cmake --build $(BENCH_BUILD) -j $(JOBS)

bench-cpp: bench-native
	$(BENCH_BUILD)/bench/event_queue_bench

# The module itself comes from `make install`, which builds it in Release.
bench: install bench-native
	$(VENV_PYTHON) bench/run_bench.py $(BENCH_BUILD)

demo: install
	$(VENV_PYTHON) examples/demo.py

clean:
	rm -rf build $(VENV)
