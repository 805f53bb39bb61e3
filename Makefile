# Velor: `make run` starts the program, `make test` runs every test.
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench clean

setup:
	@bash scripts/setup

configure: setup
	@cmake --preset default >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

run: build
	@if [ -x build/src/desktop/velor ]; then build/src/desktop/velor; \
	else echo "The desktop program is not built yet; try build/velor-cli list"; exit 1; fi

test: build
	@cd build && ctest --output-on-failure -j $(JOBS) --timeout 900

# The benchmarks build optimised (Release) in build-bench, apart from the test build.
BENCHES := $(basename $(notdir $(wildcard bench/bench_*.cpp)))

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build build-bench -j $(JOBS) --target $(BENCHES)
	@for b in $(BENCHES); do [ -x "build-bench/bench/$$b" ] && "build-bench/bench/$$b"; done

clean:
	@rm -rf build build-bench
