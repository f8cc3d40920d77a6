# The front door: `make run` serves on ./data, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test sanitize near-boot bench clean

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

# Many tests spend much of their time waiting on podman, git or a page (a browser test keeps
# about half a core busy), so two more run at once than there are cores, and at least six: on
# two cores four at once left a third of the processor time idle.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n + 2 > 6 ? n + 2 : 6 )))
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The unit and end-to-end tests again under AddressSanitizer (with UndefinedBehaviorSanitizer)
# and ThreadSanitizer; slower, so not part of `make test`. The browser, engine and fuzz tests
# are not built there (see CMakeLists.txt). Every finding ends the process that made it, so a
# report in a server the test started fails the test too, not only one in the test itself.
# -O1 and line tables only: about a third less compile time, and reports still name lines.
SANITIZER_OPTIONS = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Both sanitizers run whatever the first finds, and the target fails naming each that failed.
sanitize: deps
	failed=; for s in address thread; do \
	  cmake -S . -B $(BUILD)-$$s -G Ninja -DVQ_WERROR=ON -DVQ_SANITIZE=$$s \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g1 -DNDEBUG' && \
	  cmake --build $(BUILD)-$$s -j $(JOBS) && \
	  (cd $(BUILD)-$$s && $(SANITIZER_OPTIONS) ctest --output-on-failure -j $(JOBS) -L 'unit|e2e') \
	  || failed="$$failed $$s"; \
	done; \
	if [ -n "$$failed" ]; then echo "failed under:$$failed"; exit 1; fi

# The tests whose order depends on when clients last failed, on a machine as if booted a
# minute ago: in a time namespace whose monotonic and boot clocks read 60 s (root only). A
# clock's zero taken for "never" shows there as clients failing that never failed.
NEAR_BOOT_TESTS = ^SignInGate[.]|^SignInFlood[.]|^Rows/FloodShapes[.]
near-boot: build
	cd $(BUILD) && up=$$(cut -d. -f1 /proc/uptime) && \
	unshare --time --monotonic -$$((up - 60)) --boottime -$$((up - 60)) \
	  ctest --output-on-failure -j $(TEST_JOBS) -R '$(NEAR_BOOT_TESTS)'

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
