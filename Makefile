# The two commands that always work on a fresh Debian 12 machine: `make run`, `make test`.
BUILD_DIR ?= build
SAN_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# The shell's threaded tests and the bridge's terminal-stream tests.
TSAN_TARGETS ?= shell_boot_unit_tests shell_boot_tests shell_updater_tests embedded_server_tests embedded_server_forward_tests terminal_tests
TSAN_TESTS ?= ^(LineReader|LineRelay|EnsureBridge|ProbeDaemon|BootTest|UpdaterTest|EmbeddedServer|ReleaseFeedRoute|Forwarding|Pty|PseudoTerminal|Mux|Tmux)
CTEST_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-sanitize test-tsan fuzz bench package package-check clean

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
	cd $(SAN_DIR) && LSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitizers/lsan.supp:print_suppressions=0$${LSAN_OPTIONS:+:$$LSAN_OPTIONS} \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-tsan: deps
	@grep -qs 'CMAKE_CXX_COMPILER:.*clang++-16' $(TSAN_DIR)/CMakeCache.txt || rm -rf $(TSAN_DIR)/CMakeCache.txt $(TSAN_DIR)/CMakeFiles $(TSAN_DIR)/build.ninja
	@test -f $(TSAN_DIR)/build.ninja || cmake --preset tsan
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)' $(CTEST_ARGS)

# Builds the fuzzers only and runs each for FUZZ_SECONDS.
fuzz: deps
	@grep -qs 'CMAKE_CXX_COMPILER:.*clang++-16' $(FUZZ_DIR)/CMakeCache.txt || rm -rf $(FUZZ_DIR)/CMakeCache.txt $(FUZZ_DIR)/CMakeFiles $(FUZZ_DIR)/build.ninja
	@test -f $(FUZZ_DIR)/build.ninja || cmake --preset fuzz
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

bench: build
	@scripts/bench

# The .deb and the user-install archive, in $(BUILD_DIR)/packages.
package: build
	@BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/package

# The .deb installed, started from its launcher entry and removed (as root or through sudo;
# dpkg works in a mount namespace of its own, so the machine keeps nothing).
package-check: package
	@packaging/tests/deb_install_check $(BUILD_DIR)/packages/zembu-desktop_*_amd64.deb

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) build-static
