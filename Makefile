# Entry points for people and CI. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
LAUNCHER := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: deps build test demo bench fuzz sanitize tsan format format-check clean simulate
.PHONY: install package package-check

deps:
	@./scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The device simulation over more seeds than the test suite runs (SEEDS, from FIRST).
SEEDS ?= 10000
FIRST ?= 1
simulate: build
	$(BUILD)/bin/mox-simulate --seeds $(SEEDS) --first $(FIRST) --jobs $(JOBS) --require-coverage

demo: build
	./scripts/demo $(BUILD)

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

sanitize: deps
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DMOX_SANITIZE=ON"

# The profile reading and analysis tests under the thread sanitizer: the reader
# decodes large reports on several threads. Only their test programs are built.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) -DMOX_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target package_tests profile_tests
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L '^(package|profile)$$'

fuzz: deps
	./fuzz/run $(FUZZ_SECONDS)

# Every tracked C++ file in the layout of .clang-format.
format: deps
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
