# The front door: `make run` serves on ./data, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DVQ_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Creates the administrator on first use (the password is printed once), then serves.
run: build
	$(BUILD)/vellumquire init
	$(BUILD)/vellumquire

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
