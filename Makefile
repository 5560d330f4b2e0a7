# The two commands of the README: `make run` and `make test`. Both install what the machine lacks.
JOBS ?= $(shell nproc)
CTEST_JOBS ?= $(JOBS)

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@tools/install-deps deps/*.txt

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

test: build
	@tools/run-tests --preset default -j $(CTEST_JOBS)

run: build
	@tools/prepare-core build/bin
	@build/bin/tarnix

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@tools/run-bench build-bench

clean:
	rm -rf build build-bench
