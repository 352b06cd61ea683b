# Varlo: the two commands are `make run` and `make test`.
.PHONY: all deps build test test-normal test-asan run run-service fuzz bench format clean \
	windows windows-build test-windows test-windows-suite

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default

test: deps test-normal test-asan test-windows-suite

test-normal:
	cmake --preset default
	cmake --build --preset default
	ctest --preset default

test-asan:
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# The whole system: the portal, two PCs, a projector and the client, in network
# namespaces of their own (scripts/demo); Ctrl+C stops and removes everything.
run: build
	scripts/demo

# varlo-service alone in console mode, from a local run folder.
run-service: build
	scripts/run-service

fuzz:
	scripts/install-deps --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz

bench: build
	scripts/install-deps --bench
	bench/run-all

# The service cross-built for Windows with MinGW-w64 (build-windows), and its tests
# run under Wine (scripts/test-windows); `make test` runs them after the Linux halves.
windows: deps windows-build

windows-build:
	cmake --preset windows
	cmake --build --preset windows

test-windows: windows test-windows-suite

test-windows-suite: windows-build
	scripts/test-windows

format:
	find src tests bench fuzz tools -name '*.h' -o -name '*.cpp' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-fuzz build-windows
