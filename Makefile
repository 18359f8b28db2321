# make test: set up everything a fresh machine lacks, build, run every native and Python test
# (the Python ones on CPython 3.14 too). Every stage runs even after one fails; the failures
# are listed together at the end.
# make demo: build and run the examples, in a build tree of its own (make test may run meanwhile).
SHELL := /bin/bash
BUILD ?= build
# The virtual environment make keeps for itself (the build tools and the test packages),
# beside any .venv a user made, which make never touches.
export QUENLOR_VENV ?= .make-venv
VENV := $(QUENLOR_VENV)
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
export CCACHE_DIR ?= $(HOME)/.cache/quenlor-ccache
# Paths relative to the tree, so the test build and pip's build share cache hits.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: test demo setup build native-test python-test python-test-3.14 python-build-3.14 type-check package-test bench tsan asan fuzz free-threaded-check clean

# Stages joined by "+" run side by side. The two Python suites may, given the
# processors (each keeps about one busy), with the 3.14 tree built first so that
# no compile runs beside a suite:
#   make test TEST_STAGES="native-test python-build-3.14 python-test+python-test-3.14 type-check package-test"
# By default they run one after the other: many of their tests are timing-sensitive.
# With 6 processors or more, the 3.14 tree is compiled beside the first suite, at the
# lowest priority (a processor the suite wants is the suite's), so that the second
# suite starts at once; on fewer, no compile runs beside a suite.
PROCESSORS := $(shell nproc)
ifeq ($(shell [ $(PROCESSORS) -ge 6 ] && echo many),many)
TEST_STAGES := native-test python-test+python-build-3.14 type-check package-test python-test-3.14
else
TEST_STAGES := native-test python-test type-check package-test python-test-3.14
endif

test:
	@scripts/test_stages.sh "$(MAKE)" $(TEST_STAGES)

setup:
	@scripts/setup.sh

$(BUILD)/build.ninja: CMakeLists.txt
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DQUENLOR_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

build: setup $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

native-test: build
	cd $(BUILD) && $(abspath $(VENV))/bin/ctest -j $(JOBS) --timeout 300 --output-on-failure

python-test: build
	PYTHONPATH=$(abspath $(BUILD))/python $(PY) -m pytest -q tests/python

# The Python suite again on CPython 3.14, the interpreter the module is built for,
# fetched from Debian into ~/.cache/quenlor-py314 on first use; skipped in one line
# where it cannot be had.
python-test-3.14: build
	JOBS=$(JOBS) scripts/python314.sh $(BUILD)-py314

# The same set up and built, without the suite, at the lowest priority: it may run
# beside a suite (TEST_STAGES above).
python-build-3.14: build
	JOBS=$(JOBS) nice -n 19 scripts/python314.sh $(BUILD)-py314 --build-only

# The stubs against the built module (mypy's stubtest, with the allowlist of the
# running interpreter's version where there is one), and the examples against the
# stubs under mypy --strict.
type-check: build
	allow=stubs/allowlist-$$($(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])').txt; \
	PYTHONPATH=$(abspath $(BUILD))/python:$(abspath stubs) $(PY) -m mypy.stubtest _quenlor \
	  $$([ -f $$allow ] && echo --allowlist $$allow)
	PYTHONPATH=$(abspath $(BUILD))/python:$(abspath stubs) $(PY) -m mypy --strict \
	  --cache-dir $(BUILD)/mypy-cache examples

# pip install . must build and install the module on its own.
# Its build directory is fixed, beside $(BUILD) at the same depth, so that a rerun
# finds its own build and a fresh one hits the compiler cache. The cache keys on the
# exact command, the compiler's name included: pip is given the compiler and the
# warnings-as-errors the test build has (pip itself would pick g++ and leave -Werror
# out), so that it compiles nothing the test build compiled already.
package-test: setup
	CMAKE_ARGS="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER=$${CXX:-c++} -DQUENLOR_WERROR=ON" \
	  $(PY) -m pip install -q --no-build-isolation -Cbuild-dir=$(BUILD)-pip .
	cd /tmp && $(abspath $(PY)) -c "import _quenlor, sys; assert _quenlor.free_threaded is True; print('installed', _quenlor.__file__)"

# The demo builds the module in a tree of its own beside $(BUILD), so that it may run while
# make test builds and tests in $(BUILD): two builds in one tree at once would overwrite
# each other's files. The compiler's cache makes the second tree cheap.
DEMO_BUILD := $(BUILD)-demo

$(DEMO_BUILD)/build.ninja: CMakeLists.txt
	$(VENV)/bin/cmake -S . -B $(DEMO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

demo: setup $(DEMO_BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(DEMO_BUILD) -j $(JOBS)
	PYTHONPATH=$(abspath $(DEMO_BUILD))/python $(PY) examples/demo.py

# The benchmarks' own packages (the queues they compare against) are installed
# here, never by make test; one that cannot be installed is left out of the run.
bench: build
	$(PY) -m pip install -q -r bench/requirements.txt || echo "bench: some comparison packages could not be installed"
	@# The link's native peers (apt, as root): ISA-L for the erasure codec, iperf3 for the receiver.
	@if { [ ! -f /usr/include/isa-l/erasure_code.h ] || ! command -v iperf3 >/dev/null; } && [ "$$(id -u)" -eq 0 ]; then \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 libisal-dev iperf3 >/dev/null \
	    || echo "bench: ISA-L or iperf3 could not be installed"; fi
	@# The sliding-code link's peer: SRT's srt-live-transmit.
	@if ! command -v srt-live-transmit >/dev/null && [ "$$(id -u)" -eq 0 ]; then \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 srt-tools >/dev/null \
	    || echo "bench: srt-tools could not be installed"; fi
	@# The adaptive ring's native peers: boost's SPSC queue and moodycamel's concurrent queue.
	@if { [ ! -f /usr/include/boost/lockfree/spsc_queue.hpp ] || [ ! -f /usr/include/concurrentqueue/concurrentqueue.h ]; } \
	  && [ "$$(id -u)" -eq 0 ]; then \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 libboost1.81-dev libconcurrentqueue-dev \
	    >/dev/null || echo "bench: boost or moodycamel's queue could not be installed"; fi
	$(VENV)/bin/cmake -S . -B $(BUILD) >/dev/null && $(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)
	PYTHONPATH=$(abspath $(BUILD))/python $(PY) bench/run_all.py

# Native tests under a sanitizer: make tsan (threads), make asan (memory).
tsan asan: setup
	$(VENV)/bin/cmake -S . -B build-$@ -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DQUENLOR_TESTS=ON \
	  -DQUENLOR_SANITIZE=$(if $(filter tsan,$@),thread,address) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
	$(VENV)/bin/cmake --build build-$@ -j $(JOBS) --target quenlor_native_tests
	cd build-$@ && $(abspath $(VENV))/bin/ctest -j $(JOBS) --timeout 600 --output-on-failure

# The hostile-input runs under AddressSanitizer and UndefinedBehaviorSanitizer,
# FUZZ_INPUTS inputs each (ten million by default).
FUZZ_INPUTS ?= 10000000
fuzz: setup
	$(VENV)/bin/cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DQUENLOR_TESTS=ON \
	  -DQUENLOR_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
	$(VENV)/bin/cmake --build build-fuzz -j $(JOBS) --target link_parsers_fuzz
	build-fuzz/link_parsers_fuzz $(FUZZ_INPUTS)

# Every binding must also compile for the free-threaded interpreter.
free-threaded-check: setup
	scripts/check_free_threaded.sh $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-pip $(BUILD)-py314 $(BUILD)-demo build-tsan build-asan build-fuzz _skbuild dist *.egg-info
