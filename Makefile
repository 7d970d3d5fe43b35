# The two commands that always work on a fresh Debian 12 machine: `make run`, `make test`.
BUILD_DIR ?= build
SAN_DIR ?= build-sanitize
CTEST_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-sanitize bench clean

deps:
	@scripts/install-deps

# A build folder configured with another compiler is configured afresh.
configure: deps
	@grep -qs 'CMAKE_CXX_COMPILER:.*clang++-16' $(BUILD_DIR)/CMakeCache.txt || rm -rf $(BUILD_DIR)/CMakeCache.txt $(BUILD_DIR)/CMakeFiles $(BUILD_DIR)/build.ninja
	@test -f $(BUILD_DIR)/build.ninja || cmake --preset default

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-sanitize: deps
	@grep -qs 'CMAKE_CXX_COMPILER:.*clang++-16' $(SAN_DIR)/CMakeCache.txt || rm -rf $(SAN_DIR)/CMakeCache.txt $(SAN_DIR)/CMakeFiles $(SAN_DIR)/build.ninja
	@test -f $(SAN_DIR)/build.ninja || cmake --preset sanitize
	cmake --build $(SAN_DIR) -j $(JOBS)
	cd $(SAN_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: build
	@scripts/bench

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR)
