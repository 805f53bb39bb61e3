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

bench: build
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	@rm -rf build
