# The README's commands. Each one installs what is missing first, so they work
# on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
CONFIG ?= ./data/config.json
RELEASE := -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF
# Failure modes for the demo's Divera simulator, such as SIM_FLAGS="-fail-ucr 102".
SIM_FLAGS ?=

# Seconds each fuzz target runs under `make fuzz`; `make test` gives each a short run.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 10

.PHONY: deps run build package test package-test bench demo fuzz fuzz-build tsan soak clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(RELEASE)
	cmake --build build -j $(JOBS)

run: build
	./build/kestrune -config $(CONFIG)

# The Debian package installs below /usr, as packaged software does.
package: deps
	cmake -S . -B build $(RELEASE) -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build -j $(JOBS)
	cd build && cpack -G DEB

test: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	scripts/npm-install tests/senders
	cd build-asan && ctest --output-on-failure -j $(JOBS)
	scripts/browser-tests build-asan/kestrune
	$(MAKE) package-test
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_TEST_SECONDS)

# Checks the package of the Release build from a scratch root.
package-test: package
	tests/package/package_test.sh build

# libFuzzer needs clang; see cmake/kestrune_fuzz.cmake for the choice of version.
fuzz-build: deps
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug \
	  -DKESTRUNE_FUZZ=ON -DKESTRUNE_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	scripts/fuzz $(FUZZ_SECONDS)

# Every test once more under ThreadSanitizer.
tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	scripts/npm-install tests/senders
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

# The long runs: the test suite under ThreadSanitizer and each fuzz target for FUZZ_SECONDS.
soak: tsan fuzz

# Figures only: a benchmark never fails on a slow result, and `make test` runs none.
bench: deps
	@scripts/install-deps --bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bench/run.sh ./build-bench/kestrune
	./build-bench/bench/kestrune_bench_catalog
	./build-bench/bench/kestrune_bench_journal

demo: build
	scripts/demo $(SIM_FLAGS)

clean:
	rm -rf build build-asan build-bench build-fuzz build-tsan
