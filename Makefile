# One command for the tests, one for the tour; each sets itself up.
#   make test   C++ core tests (plain and under ASan+UBSan) and the pytest
#               suite on CPython 3.9 and on the default python3
#   make demo   the tour of the library on real meshes (examples/tour.py)
#   make bench  benchmarks (bench/)

SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
VENV_DIR := .venv
PY_DEFAULT := $(shell command -v python3)
PY39 := $(shell for p in "$$(pyenv root 2>/dev/null)"/versions/3.9*/bin/python3.9 "$$(command -v python3.9)"; do \
            [ -x "$$p" ] && { echo "$$p"; break; }; done)
PY_PACKAGES := numpy pytest hypothesis

.PHONY: test demo bench core-test core-test-sanitize py-test gtest venvs clean

test: core-test core-test-sanitize py-test

# ---- C++ core ---------------------------------------------------------------
gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "== installing libgtest-dev"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq libgtest-dev; \
	fi

core-test: gtest
	cmake -S . -B build/core -DCOLMESH_BUILD_MODULE=OFF -DCOLMESH_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build/core -j $(JOBS)
	cd build/core && ctest --output-on-failure -j $(JOBS)

core-test-sanitize: gtest
	cmake -S . -B build/sanitize -DCOLMESH_BUILD_MODULE=OFF -DCOLMESH_BUILD_TESTS=ON \
	      -DCOLMESH_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --output-on-failure -j $(JOBS)

# ---- Python -------------------------------------------------------------------
# $(call venv,DIR,PYTHON): create the venv once, then (re)install the package.
define venv
	@if [ ! -x $(1)/bin/python ]; then \
	  echo "== creating $(1) from $(2)"; \
	  $(2) -m venv $(1) && $(1)/bin/python -m pip install -q --upgrade pip && \
	  $(1)/bin/python -m pip install -q $(PY_PACKAGES) $(3); \
	fi
	@$(1)/bin/python -c "import distributed" 2>/dev/null || $(1)/bin/python -m pip install -q "dask[distributed]" || \
	  echo "== NOTICE: dask[distributed] could not be installed in $(1); the cluster example test is skipped"
	$(1)/bin/python -m pip install -q .
endef

venvs:
	$(call venv,$(VENV_DIR)/default,$(PY_DEFAULT))
	@if [ -n "$(PY39)" ]; then \
	  $(MAKE) --no-print-directory VENV=$(VENV_DIR)/py39 PYBIN=$(PY39) venv-one; \
	else echo "== NOTICE: no CPython 3.9 found (pyenv or PATH); testing on $(PY_DEFAULT) only"; fi

venv-one:
	$(call venv,$(VENV),$(PYBIN))

# The installed package runs the whole suite; the calling-convention tests
# that need the private test entry points run once more against a build
# with COLMESH_TESTING=ON in build/hooks-<venv> (never installed).
py-test: venvs
	@set -e; for v in $(VENV_DIR)/py39 $(VENV_DIR)/default; do \
	  [ -x $$v/bin/python ] || continue; \
	  echo "== pytest on $$($$v/bin/python --version) with numpy $$($$v/bin/python -c 'import numpy; print(numpy.__version__)')"; \
	  (cd tests/python && ../../$$v/bin/python -m pytest -q -p no:cacheprovider .); \
	  hooks=build/hooks-$$(basename $$v); \
	  cmake -S . -B $$hooks -DCOLMESH_BUILD_MODULE=ON -DCOLMESH_TESTING=ON \
	        -DPython_EXECUTABLE=$$PWD/$$v/bin/python -DCMAKE_BUILD_TYPE=Release > /dev/null; \
	  cmake --build $$hooks -j $(JOBS) > /dev/null; \
	  echo "== calling-convention tests with the test entry points ($$(basename $$v))"; \
	  (cd tests/python && PYTHONPATH=$$PWD/../../$$hooks ../../$$v/bin/python -m pytest -q -p no:cacheprovider \
	      test_conventions.py test_module.py); \
	done

# ---- tour and benchmarks --------------------------------------------------------
# The tour runs on the target interpreter, CPython 3.9, when there is one.
PY_DEMO := $(or $(PY39),$(PY_DEFAULT))
demo:
	$(call venv,$(VENV_DIR)/demo,$(PY_DEMO),matplotlib)
	cd examples && ../$(VENV_DIR)/demo/bin/python tour.py

# Peers from bench/requirements.txt; a peer that cannot be installed for this
# Python is reported and its rows are skipped. BENCH_ARGS=--quick for short
# counts, BENCH_ARGS="--out bench/RESULTS.md" to write the tables.
BENCH_ARGS ?=
bench:
	@if ! ldconfig -p 2>/dev/null | grep -q 'libusb-1\.0\.so\.0' && command -v apt-get >/dev/null; then \
	  echo "== installing libusb-1.0-0 (needed by open3d)"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  ( $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq libusb-1.0-0 ) \
	    || echo "== NOTICE: libusb-1.0-0 not installed; the open3d rows will be skipped"; \
	fi
	$(call venv,$(VENV_DIR)/bench,$(PY_DEFAULT),pytest-benchmark)
	@$(VENV_DIR)/bench/bin/python -m pip install -q -r bench/requirements.txt || \
	  grep -Ev '^[[:space:]]*(#|$$)' bench/requirements.txt | while read -r req; do \
	    $(VENV_DIR)/bench/bin/python -m pip install -q "$$req" \
	      || echo "== NOTICE: could not install $$req; its rows will be marked as skipped"; \
	  done
	$(VENV_DIR)/bench/bin/python bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV_DIR)
