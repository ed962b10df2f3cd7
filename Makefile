# The project's commands. Each installs what it needs first:
#   Debian packages (only those missing): libfftw3-dev pkg-config libgtest-dev g++ make
#   a virtual environment .venv with the package and its Python dependencies from PyPI
#
#   make demo        the demonstration on a sample signal (writes psd.png)
#   make test        the engine's GoogleTest suites (ctest) and the pytest suites
#   make test-asan   the engine's suites under AddressSanitizer + UndefinedBehaviorSanitizer
#   make test-tsan   the engine's suites under ThreadSanitizer
#   make test-python-asan  the Python suites against an ASan + UBSan build of the module
#   make fuzz        a long property-based campaign (EXAMPLES=50000 by default)
#   make bench       the side-by-side benchmark

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
APT_PACKAGES := libfftw3-dev pkg-config libgtest-dev g++ make
PY_TOOLS := "scikit-build-core>=0.10" cmake ninja "numpy>=1.25" "scipy>=1.10" "pytest>=7" "hypothesis>=6"
SOURCES := $(shell find spectral_engine vantel -name '*.hpp' -o -name '*.cpp' -o -name '*.py' -o -name '*.pyi') CMakeLists.txt pyproject.toml
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test test-engine test-python test-asan test-tsan test-python-asan fuzz bench deps clean

demo: $(VENV)/.installed $(VENV)/.demo-deps
	$(VPY) examples/demo.py $(ARGS)

test: test-engine test-python

test-engine: deps $(VENV)/.tools
	$(VENV)/bin/cmake -S . -B build/engine -G Ninja -DBUILD_TESTING=ON -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) > build-engine.log 2>&1 || { cat build-engine.log; exit 1; }
	$(VENV)/bin/cmake --build build/engine -j $(JOBS)
	cd build/engine && ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

test-python: $(VENV)/.installed
	$(VENV)/bin/pytest

test-asan: deps $(VENV)/.tools
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  "-DCMAKE_CXX_FLAGS=-O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all" > build-asan.log 2>&1 || { cat build-asan.log; exit 1; }
	$(VENV)/bin/cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

# The engine's suites under ThreadSanitizer: the threaded estimator's workers
# share inputs and the window, and must share nothing they write.
test-tsan: deps $(VENV)/.tools
	$(VENV)/bin/cmake -S . -B build/tsan -G Ninja -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" > build-tsan.log 2>&1 || { cat build-tsan.log; exit 1; }
	$(VENV)/bin/cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

# The Python suites against an AddressSanitizer + UBSan build of the extension,
# staged in build/asan-pkg ahead of the installed one. The interpreter's own
# allocations at exit are not ours: leak detection stays off. libstdc++ is
# preloaded too, so that the sanitizer can intercept C++ throws from the module.
ASAN_ENV := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  VANTEL_SANITIZED=1 PYTHONPATH=$(abspath build/asan-pkg)
test-python-asan: $(VENV)/.installed
	$(VENV)/bin/cmake -S . -B build/asan-module -G Ninja -DBUILD_TESTING=OFF -DVANTEL_BUILD_MODULE=ON \
	  -DVANTEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja > build-asan-module.log 2>&1 \
	  || { cat build-asan-module.log; exit 1; }
	$(VENV)/bin/cmake --build build/asan-module -j $(JOBS)
	rm -rf build/asan-pkg && mkdir -p build/asan-pkg/vantel
	cp vantel/__init__.py vantel/brelix.pyi vantel/py.typed build/asan-pkg/vantel/
	cp build/asan-module/brelix*.so build/asan-pkg/vantel/
	cd tests && $(ASAN_ENV) ../$(VPY) -c "import vantel.brelix as m; assert 'asan-pkg' in m.__file__, m.__file__"
	$(ASAN_ENV) VANTEL_FUZZ_EXAMPLES=400 $(VENV)/bin/pytest -p no:cacheprovider

# A longer property-based campaign than the one in make test.
fuzz: $(VENV)/.installed
	mkdir -p build && cd tests && ../$(VPY) fuzz_campaign.py --examples $${EXAMPLES:-50000} --log $(abspath build/fuzz.log)

bench: $(VENV)/.installed
	$(VPY) benchmarks/bench.py

# System packages, installed only when missing (needs root, or sudo).
deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi

$(VENV)/.tools:
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --disable-pip-version-check $(PY_TOOLS)
	touch $@

$(VENV)/.installed: $(VENV)/.tools $(SOURCES) | deps
	$(VPY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
	touch $@

$(VENV)/.demo-deps: $(VENV)/.tools
	$(VPY) -m pip install -q --disable-pip-version-check matplotlib
	touch $@

clean:
	rm -rf build build-engine.log build-asan.log $(VENV)
