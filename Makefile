# Varlo: the two commands are `make run` and `make test`.
.PHONY: all deps build test test-normal test-asan run fuzz bench format clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default

test: deps test-normal test-asan

test-normal:
	cmake --preset default
	cmake --build --preset default
	ctest --preset default

test-asan:
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# varlo-service in console mode, from a local run folder.
run: build
	scripts/run-service

fuzz:
	scripts/install-deps --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz

bench: build
	scripts/install-deps --bench
	bench/run-all

format:
	find src tests bench fuzz -name '*.h' -o -name '*.cpp' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-fuzz
