# Entry points for a fresh Debian 12 machine. Everything real happens in CMake (CMakePresets.json)
# and in devtools/; this file only chains the steps.
SHELL := /bin/bash
.DEFAULT_GOAL := help

.PHONY: help deps build build-asan run test test-dev test-asan test-windows windows launcher-demo fuzz clean

help:
	@echo "make run      Studio bauen und auf http://127.0.0.1:8787/ starten"
	@echo "make test     alle Tests (dev, ASan/UBSan und zivurerored.exe unter wine)"
	@echo "make windows  zivurerored.exe bauen"
	@echo "make launcher-demo  den ganzen Launcher-Lauf unter Linux zeigen (Start bis Stopp, als root)"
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

# The launcher's whole run on this machine (its Linux build with the Windows stand-ins, the real
# services and chromium as the app window on a virtual display), once ended by closing the window
# and once by the studio's quit route; prints both launcher logs. Needs root and free ports
# 8787/8001, like the service tests.
launcher-demo: build
	@rm -f build/launcher-demo.log
	@ZIVUR_RUN_LOG_COPY="$(CURDIR)/build/launcher-demo.log" ctest --preset dev -R '^launcher_run_cycle$$' --output-on-failure; \
	  status=$$?; cat build/launcher-demo.log 2>/dev/null; exit $$status

# Not part of `make test`, which only replays the committed corpus (seconds).
fuzz: deps
	@devtools/fuzz.sh

clean:
	rm -rf build
