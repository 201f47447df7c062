# The two entry points: `make run` installs what running needs, builds the service's executables
# and serves with the default data directory; `make test` installs what the tests add, builds
# everything and runs every test through CTest.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: run test

run:
	./scripts/install-deps run
	$(CONFIGURE) -DPELLUCOR_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pellucor-server pellucor-ostrabine pellucor-update
	./$(BUILD_DIR)/server/pellucor-server serve

test:
	./scripts/install-deps
	$(CONFIGURE) -DPELLUCOR_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
