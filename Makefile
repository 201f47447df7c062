# The two entry points: `make run` serves with the default data directory, `make test`
# builds everything and runs every test through CTest.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Paths inside the checkout are hashed relative to it, so every clone shares the compiler cache.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: run test build deps

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/server/pellucor-server serve

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
