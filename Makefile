# Entry points for a fresh Debian 12 machine. Everything real happens in CMake (CMakePresets.json)
# and in devtools/; this file only chains the steps.
SHELL := /bin/bash
.DEFAULT_GOAL := help

.PHONY: help deps build build-asan run test test-dev test-asan test-windows windows fuzz clean

help:
	@echo "make run      Studio bauen und auf http://127.0.0.1:8787/ starten"
	@echo "make test     alle Tests (dev, ASan/UBSan und zivurerored.exe unter wine)"
	@echo "make windows  zivurerored.exe bauen"
	@echo "make fuzz     Eingaben des Servers mit libFuzzer prüfen (FUZZ_SECONDS je Harness, Standard 180)"

deps:
	@devtools/setup-deps.sh

build: deps
	@devtools/cmake-build.sh dev

build-asan: deps
	@devtools/cmake-build.sh asan

run: build
	@devtools/run-studio.sh

test: test-dev test-asan test-windows

test-dev: build
	@ctest --preset dev -j2

test-asan: build-asan
	@ctest --preset asan -j2 -E '^(ui|shellcheck|bats)$$'

test-windows: windows
	@ctest --preset windows

# The launcher embeds the product tree, so the dev build assembles it first.
windows: build
	@devtools/cmake-build.sh windows

# Not part of `make test`, which only replays the committed corpus (seconds).
fuzz: deps
	@devtools/fuzz.sh

clean:
	rm -rf build
