# A thin wrapper around CMake: `make run`, `make test`, `make bench`,
# `make install`, `make uninstall`, `make package`.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
# CI sets WERROR=ON: a warning there fails the build.
WERROR ?= OFF
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: all deps build run test build-sanitize test-sanitize bench install uninstall package clean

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

# Installs under $(DESTDIR)$(PREFIX) and keeps the list of the files it put
# there, CMake's install manifest with DESTDIR in front, for `make uninstall`
# to remove.
PREFIX ?= /usr/local
INSTALLED = $(BUILD)/installed-files.txt

# Run as root after a build by the user, it only builds what is out of date
# (configuring anew would leave root's files in the build folder).
install:
	@[ -f $(BUILD)/CMakeCache.txt ] || $(MAKE) --no-print-directory build
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt > $(INSTALLED)

uninstall:
	scripts/uninstall $(INSTALLED)

# The Debian package, $(BUILD)/ondel_VERSION_ARCH.deb.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
