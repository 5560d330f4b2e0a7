# The two commands of the README: `make run` and `make test`. Both install what the machine lacks:
# `make run` only what building and running the program needs, `make test` everything.
JOBS ?= $(shell nproc)
CTEST_JOBS ?= $(JOBS)
# Toolchain, libraries, flags and icon font; the core's stand-in, Qt's own texts and the fonts.
RUN_DEPS := deps/build.txt deps/run.txt

.PHONY: all deps run-deps configure build test run bench clean

all: build

deps:
	@tools/install-deps deps/*.txt

run-deps:
	@tools/install-deps $(RUN_DEPS)

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

test: build
	@tools/run-tests --preset default -j $(CTEST_JOBS)

# The program alone, optimised with debug information, in a build folder of its own: no tests and no
# benchmarks, so the window opens after the program's own sources are compiled.
run: run-deps
	@cmake --preset run >/dev/null
	@cmake --build --preset run -j $(JOBS)
	@tools/prepare-core build-run/bin
	@build-run/bin/tarnix

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@tools/run-bench build-bench

clean:
	rm -rf build build-bench build-run
