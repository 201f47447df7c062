# The two entry points: `make run` installs what running needs, builds the service's executables
# into build/ and serves with the default data directory; `make test` installs what the tests add,
# builds everything into build-test/ with assertions on and runs every test through CTest.
# The two trees differ in their flags, so each keeps its own objects: switching between the two
# commands rebuilds nothing, and build/ always holds what users run (the benchmarks use it too).
#
# CI's other checks (.ci/run), each runnable alone:
#   make test-sanitize     every executable and benchmark built with each source compiled alone
#                          (-DPELLUCOR_BATCHES=OFF), and the network and engine tests run under
#                          AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/)
#   make fuzz-seeds        every fuzz target built and run over its seed corpus (build-fuzz/, and
#                          the Scid targets in build-sanitize/)
# The tests mostly wait on sockets, processes and timers, so CTest runs twice as many at once as
# there are CPUs (TEST_JOBS).
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
JOBS ?= $(shell nproc)
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
export JOBS TEST_JOBS
CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: run test test-sanitize fuzz-seeds

run:
	./scripts/install-deps run
	$(CONFIGURE) -B $(BUILD_DIR) -DPELLUCOR_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pellucor-server pellucor-ostrabine pellucor-update
	./$(BUILD_DIR)/server/pellucor-server serve

test:
	./scripts/install-deps
	$(CONFIGURE) -B $(TEST_BUILD_DIR) -DPELLUCOR_TESTS=ON -DPELLUCOR_ASSERTIONS=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

test-sanitize:
	./scripts/install-deps
	./scripts/test-sanitize build-sanitize

fuzz-seeds:
	./scripts/install-deps
	./scripts/fuzz-seeds build-fuzz
