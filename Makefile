# Entry points for people and CI. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
LAUNCHER := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: deps demo-deps build test demo bench bench-check fuzz sanitize tsan format format-check clean simulate
.PHONY: install package package-check

# Everything the tests, benchmarks, fuzzers and checks need; `demo-deps` only what the
# demo builds and runs.
deps:
	@./scripts/install-deps

demo-deps:
	@./scripts/install-deps demo

# Configured each time: a configure that ran before the test packages were installed
# (after `make demo`) finds them now and adds the tests.
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) \
  $(CMAKE_FLAGS) >/dev/null

build: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The device simulation over more seeds than the test suite runs (SEEDS, from FIRST).
SEEDS ?= 10000
FIRST ?= 1
simulate: build
	$(BUILD)/bin/mox-simulate --seeds $(SEEDS) --first $(FIRST) --jobs $(JOBS) --require-coverage

# The demo builds only the program and the sample generators its steps run, in a folder
# of its own without debug information: the same optimised code as in $(BUILD), for
# about a fifth less compiling and linking.
DEMO_BUILD ?= build-demo
DEMO_TARGETS = mox-cli mox-sample-package mox-sample-profile
demo: demo-deps
	cmake -S . -B $(DEMO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
	  -DMOX_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	./scripts/demo $(DEMO_BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package mox-cli_0.1.0_amd64.deb in the build folder.
package: build
	cd $(BUILD) && cpack -G DEB

# The package built and checked as CI does it (lintian, the unpacked program run).
package-check: build
	./scripts/check-package $(BUILD)

bench: build
	./bench/run $(BUILD)

# Every benchmark that has a target, on smaller inputs: each figure, its target and
# whether it holds (exit 1 when one misses). Quick enough to run before each stop.
bench-check: build
	./bench/check $(BUILD)

sanitize: deps
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DMOX_SANITIZE=ON"

# The profile reading and analysis tests under the thread sanitizer: the reader
# decodes large reports on several threads. Only their test programs are built, and
# of the command's tests those where the document and the trace export split large
# reports over threads.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) -DMOX_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target package_tests profile_tests cli_tests viewer_tests
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L '^(package|profile)$$'
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) \
	  -R '^(ProfileDocument|WriteTraceEvents)\.Large'

fuzz: deps
	./fuzz/run $(FUZZ_SECONDS)

# Every tracked C++ file in the layout of .clang-format.
format: deps
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build build-demo build-sanitize build-tsan build-fuzz
