# Entry points for a fresh Debian 12 machine. Everything real happens in CMake (CMakePresets.json)
# and in devtools/; this file only chains the steps.
SHELL := /bin/bash
.DEFAULT_GOAL := help

.PHONY: help deps build build-asan run test test-dev test-asan windows clean

help:
	@echo "make run      Studio bauen und auf http://127.0.0.1:8787/ starten"
	@echo "make test     alle Tests (dev und ASan/UBSan)"
	@echo "make windows  zivurerored.exe bauen"

deps:
	@devtools/setup-deps.sh

build: deps
	@devtools/cmake-build.sh dev

build-asan: deps
	@devtools/cmake-build.sh asan

run: build
	@devtools/run-studio.sh

test: test-dev test-asan

test-dev: build
	@ctest --preset dev -j2

test-asan: build-asan
	@ctest --preset asan -j2 -E '^(ui|shellcheck|bats)$$'

windows: deps
	@echo "[FEHLER] Der Windows-Launcher ist noch nicht Teil des Baums; make windows baut ihn, sobald er existiert." >&2
	@exit 1

clean:
	rm -rf build
