# The README's commands. Each one installs what is missing first, so they work
# on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
CONFIG ?= ./data/config.json
RELEASE := -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF
# Failure modes for the demo's Divera simulator, such as SIM_FLAGS="-fail-ucr 102".
SIM_FLAGS ?=

.PHONY: deps run build package test package-test bench demo clean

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
	cd build-asan && ctest --output-on-failure -j $(JOBS)
	scripts/browser-tests build-asan/kestrune
	$(MAKE) package-test

# Checks the package of the Release build from a scratch root.
package-test: package
	tests/package/package_test.sh build

# Figures only: a benchmark never fails on a slow result, and `make test` runs none.
bench: deps
	@scripts/install-deps --bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bench/run.sh ./build-bench/kestrune
	./build-bench/bench/kestrune_bench_catalog

demo: build
	scripts/demo $(SIM_FLAGS)

clean:
	rm -rf build build-asan build-bench
