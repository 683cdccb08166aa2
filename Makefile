# make run   builds the release binary and starts the panel in single-host mode on
#            localhost:8099 with its data directory under ./data
# make test  builds with AddressSanitizer and UBSan and runs every test through ctest
# Both install the Debian and npm packages they need first.

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
VL_MODE ?= offline
export VL_MODE

.PHONY: run test deps release ci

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

test: ci
	@ctest --preset ci
