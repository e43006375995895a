# The README's commands. Each one installs what is missing first, so they work
# on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
CONFIG ?= ./data/config.json

.PHONY: deps run build test bench clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/kestrune -config $(CONFIG)

test: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# Figures only: a benchmark never fails on a slow result, and `make test` runs none.
bench: deps
	@scripts/install-deps --bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bench/run.sh ./build-bench/kestrune
	./build-bench/bench/kestrune_bench_catalog

clean:
	rm -rf build build-asan build-bench
