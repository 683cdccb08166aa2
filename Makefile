# make run   builds the release binary and starts the panel in single-host mode on
#            localhost:8099 with its data directory under ./data
# make test  builds with AddressSanitizer and UBSan, checks the formatting and runs every test
#            through ctest
# make format rewrites the C++ and JavaScript files that differ from the repository's formatting
# Both install the Debian and npm packages they need first.

VL_MODE ?= offline
export VL_MODE
# warn: the format check lists the files that differ; strict: it fails the test run; off: skipped.
VL_FORMAT_CHECK ?= strict
export VL_FORMAT_CHECK

.PHONY: run test deps release ci format format-check

deps:
	@cmake/install_deps.sh

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target velmora

run: release
	@mkdir -p data
	VL_DATA_DIR="$(CURDIR)/data" ./build/release/src/main/velmora $(ARGS)

ci: deps
	@cmake --preset ci >/dev/null
	@cmake --build --preset ci

format: deps
	@cmake/check_format.sh --fix

format-check: deps
	@cmake/check_format.sh

test: ci format-check
	@ctest --preset ci
