# A thin wrapper around CMake: `make run`, `make test`, `make bench`.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
# CI sets WERROR=ON: a warning there fails the build.
WERROR ?= OFF
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: all deps build run test build-sanitize test-sanitize bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DONDEL_WERROR=$(WERROR) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@echo "Ondel: double-click the window to close it."
	$(BUILD)/ondel

test: build
	cd $(BUILD) && $(CTEST)

build-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDEL_SANITIZE=ON \
		-DONDEL_WERROR=$(WERROR) > /dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

test-sanitize: build-sanitize
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(CTEST)

bench: build
	$(BUILD)/bench/ondel_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
