# Developer entry points. `make test` and `make demo` work from a clean clone: they install
# what is missing (Debian packages, the .venv), build, then test or run the demo.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
JOBS ?= $(shell nproc)
APT_PACKAGES := cmake ninja-build pkg-config g++ libfmt-dev libpcre2-dev libicu-dev zlib1g-dev \
  libgtest-dev libgmock-dev libabsl-dev libavformat-dev libavcodec-dev libavutil-dev \
  libswresample-dev ffmpeg
FUZZ_APT_PACKAGES := clang-19 libclang-rt-19-dev
CMAKE_FLAGS := -G Ninja -DPython3_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The vocabulary folder (default ../shared/vocab) and the build without vocabularies, given as
# `make build OSSEL_VOCAB_DIR=<folder>` or in the environment, reach the configure step.
ifdef OSSEL_VOCAB_DIR
CMAKE_FLAGS += -DOSSEL_VOCAB_DIR=$(abspath $(OSSEL_VOCAB_DIR))
endif
ifdef OSSEL_ALLOW_MISSING_VOCAB
CMAKE_FLAGS += -DOSSEL_ALLOW_MISSING_VOCAB=$(OSSEL_ALLOW_MISSING_VOCAB)
endif
# In CI (CI=true, which .ci/run sets) compiler warnings fail the build.
ifeq ($(CI),true)
CMAKE_FLAGS += -DOSSEL_WERROR=ON
endif

.PHONY: all setup apt venv build test test-cpp test-python test-typing stubs demo sanitize fuzz clean

all: build

setup: apt venv

apt:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi

$(VENV)/.installed: requirements-dev.txt
	@test -x $(PY) || python3 -m venv $(VENV)
	$(PY) -m pip install -q torch==2.13.0
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

venv: $(VENV)/.installed

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

# The build places the extension inside python/ossel_renderers; a path file in the venv's
# site-packages puts python/ on its path, so .venv/bin/python imports the build from any folder.
build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@$(PY) -c 'import pathlib, sysconfig; pathlib.Path(sysconfig.get_paths()["purelib"], "ossel_renderers_dev.pth").write_text("$(abspath python)\n")'

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=python $(PY) -m pytest -q tests/python

# The type stubs: mypy on the package's stubs and the typed usage sample (torch is not analysed,
# the cache lives under build/), then stubtest against the imported package.
test-typing: build
	$(PY) -m mypy -p ossel_renderers
	$(PY) -m mypy tests/typing/usage_sample.py
	PYTHONPATH=python $(PY) -m mypy.stubtest ossel_renderers

# Regenerates python/ossel_renderers/*.pyi and py.typed from the extension's stub records;
# tests/python/test_stubs.py fails while the committed stubs differ from them.
stubs: build
	PYTHONPATH=python $(PY) tools/gen_stubs.py

test: test-cpp test-python test-typing

demo: build
	PYTHONPATH=python $(PY) tools/demo.py

sanitize: apt venv
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSSEL_SANITIZE=ON \
	  -DOSSEL_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=$(abspath $(PY))
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

fuzz: apt venv
	@missing=$$(for p in $(FUZZ_APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; fi
	CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOSSEL_FUZZ=ON -DOSSEL_BUILD_PYTHON=OFF -DOSSEL_BUILD_TESTS=OFF \
	  -DPython3_EXECUTABLE=$(abspath $(PY))
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
