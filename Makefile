# Velor: `make run` starts the program, `make test` runs every test.
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench clean fuzz-build fuzz-ci fuzz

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
	@$(MAKE) --no-print-directory fuzz-ci

# The fuzz targets build with clang and the sanitizers in build-fuzz, apart from the test
# build; `make test` runs each for a fixed number of runs, `make fuzz` for FUZZ_SECONDS each.
fuzz-build: setup
	@cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

fuzz-ci: fuzz-build
	@bash fuzz/run.sh ci

fuzz: fuzz-build
	@bash fuzz/run.sh long

# The benchmarks build optimised (Release) in build-bench, apart from the test build.
BENCHES := $(basename $(notdir $(wildcard bench/bench_*.cpp)))

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build build-bench -j $(JOBS) --target $(BENCHES)
	@for b in $(BENCHES); do [ -x "build-bench/bench/$$b" ] && "build-bench/bench/$$b"; done

clean:
	@rm -rf build build-bench build-fuzz
