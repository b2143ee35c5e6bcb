# Every target first runs scripts/bootstrap, which installs the toolchain on a fresh machine and
# does nothing once it is there.
PYTHON ?= python3.14
JOBS ?= 2
BUILD := build
CMAKE_ARGS := -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCH=ON
# The formatter of the repository's .clang-format, the version bootstrap installs: another version
# formats some constructs differently.
CLANG_FORMAT ?= clang-format-14
CXX_SOURCES = $$(find src tests bench -name '*.cpp' -o -name '*.hpp')
ASAN_LIB = $$(g++ -print-file-name=libasan.so)
UBSAN_LIB = $$(g++ -print-file-name=libubsan.so)

.PHONY: bootstrap configure modules build test test-cpp test-python test-asan test-emulated check-format format check-links check-install typecheck examples demo demo-plot bench clean

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD)/release $(CMAKE_ARGS) -DVORN_MODULE_DIR=$(CURDIR)/$(BUILD) >/dev/null

# The importable extensions land directly in build/ (PYTHONPATH=build python3.14 -c "import vorn").
# `modules` builds only the two extension modules (vorn, vorn_index), all the demo runs; `build` also
# builds the C++ tests and the native bench helpers.
modules: configure
	@cmake --build $(BUILD)/release -j$(JOBS) --target vorn_module vorn_index_module

build: configure
	@cmake --build $(BUILD)/release -j$(JOBS)

test: build
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	@cd $(BUILD)/release && ctest --output-on-failure -j$(JOBS)

test-python:
	@PYTHONPATH=$(BUILD) $(PYTHON) -m pytest -q tests/python

# The same Python suite against an AddressSanitizer + UndefinedBehaviorSanitizer build. An allocation
# that cannot be served returns null as it does outside ASan, so it reaches the MemoryError path.
test-asan: bootstrap
	@cmake -S . -B $(BUILD)/asan $(CMAKE_ARGS) -DVORN_SANITIZE=ON -DVORN_MODULE_DIR=$(CURDIR)/$(BUILD)/asan-module >/dev/null
	@cmake --build $(BUILD)/asan -j$(JOBS)
	@cd $(BUILD)/asan && ctest --output-on-failure -j$(JOBS)
	@LD_PRELOAD="$(ASAN_LIB) $(UBSAN_LIB)" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 PYTHONMALLOC=malloc \
		PYTHONPATH=$(BUILD)/asan-module $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

# The C++ and Python suites on emulated CPUs, so every dispatch path is exercised end to end: Haswell
# hides AVX-512, Nehalem even AVX (every kernel family then runs its scalar level). A forced
# OPENBLAS_CORETYPE would make NumPy's BLAS run instructions the emulated CPU lacks, so it is cleared.
test-emulated: build
	@scripts/bootstrap --with-qemu
	@for cpu in Haswell Nehalem; do \
		echo "== emulated CPU: $$cpu"; \
		for t in $$(find $(BUILD)/release -maxdepth 1 -name "test_*" -type f -executable); do qemu-x86_64 -cpu $$cpu $$t --gtest_brief=1 || exit 1; done; \
		env -u OPENBLAS_CORETYPE PYTHONPATH=$(BUILD) qemu-x86_64 -cpu $$cpu $$(readlink -f $$(command -v $(PYTHON))) \
			-m pytest -q -p no:cacheprovider tests/python || exit 1; \
	done

# Fails, naming each file and line, when any C++ file differs from what `make format` would make of it.
check-format: bootstrap
	@$(CLANG_FORMAT) --dry-run -Werror $(CXX_SOURCES)
	@echo "check-format: every C++ file is formatted"

format: bootstrap
	@$(CLANG_FORMAT) -i $(CXX_SOURCES)

# Fails, naming each file and line, when a relative link of README.md or docs/*.md names a missing
# file or an #anchor that no heading defines (external links are not fetched).
check-links: bootstrap
	@$(PYTHON) scripts/check_links.py

# pip install . into a fresh venv (offline: no build isolation, system site packages for NumPy),
# then check that both modules and their stub packages landed side by side.
check-install: bootstrap
	@rm -rf $(BUILD)/venv && $(PYTHON) -m venv --system-site-packages $(BUILD)/venv
	@$(BUILD)/venv/bin/pip install -q --no-build-isolation --no-deps .
	@cd /tmp && for module in vorn vorn_index; do \
		$(CURDIR)/$(BUILD)/venv/bin/python -c "import $$module as m; print('installed $$module', m.__version__, 'from', m.__file__)" || exit 1; \
		test -f $$($(CURDIR)/$(BUILD)/venv/bin/python -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")/$$module-stubs/__init__.pyi \
			&& echo "installed type stubs $$module-stubs" || exit 1; \
	done

# The installed stubs against the installed modules (stubtest), and user scripts under mypy --strict.
typecheck: check-install
	@scripts/bootstrap --with-typecheck
	@cd /tmp && $(CURDIR)/$(BUILD)/venv/bin/python -m mypy.stubtest vorn vorn_index
	@$(BUILD)/venv/bin/python -m mypy --strict --cache-dir $(BUILD)/mypy-cache examples/typed_usage.py examples/typed_index_usage.py

# Every script in examples/, the Dask one on a small set with a LocalCluster of worker processes.
examples: build
	@scripts/bootstrap --with-examples
	@PYTHONPATH=$(BUILD) $(PYTHON) examples/typed_usage.py
	@PYTHONPATH=$(BUILD) $(PYTHON) examples/typed_index_usage.py
	@PYTHONPATH=$(BUILD) $(PYTHON) examples/dask_shards.py --n 4000 --queries 20

demo: modules
	@scripts/bootstrap --with-demo
	@PYTHONPATH=$(BUILD) $(PYTHON) bench/demo.py $(ARGS)

# Redraws docs/recall.png, the picture of docs/demo.md.
demo-plot: modules
	@scripts/bootstrap --with-demo
	@PYTHONPATH=$(BUILD) $(PYTHON) bench/demo.py --plot docs/recall.png $(ARGS)

bench: build
	@scripts/bootstrap --with-bench
	@PYTHONPATH=$(BUILD) $(PYTHON) bench/run.py --floor $(BUILD)/release/hamming_floor \
		--variants $(BUILD)/release/kernel_variants $(ARGS)

clean:
	rm -rf $(BUILD)
