# A thin wrapper around CMake: `make run`, `make test`, `make stress`,
# `make web`, `make bench`, `make fuzz`, `make install`, `make uninstall`,
# `make package`.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# How long `make fuzz` fuzzes the picture decoder and the video reader with
# libFuzzer and with their damage generators; and how long
# `make test-sanitize` does each after its tests (the generator's share of
# the picture decoder's time first).
FUZZ_SECONDS ?= 600
FUZZ_DAMAGE_SECONDS ?= 120
FUZZ_CHECK_SECONDS ?= 60
FUZZ_CHECK_DAMAGE_SECONDS ?= 10
VIDEO_FUZZ_CHECK_SECONDS ?= 30
JOBS ?= $(shell nproc)
# CI sets WERROR=ON: a warning there fails the build.
WERROR ?= OFF
CTEST = ctest --output-on-failure -j $(JOBS)
# The fuzzer grows its corpus in the build folder, from the test pictures
# and the damage generator's cases.
FUZZER = nice $(FUZZ_BUILD)/fuzz/picture_fuzzer -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	-artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus tests/pictures $(FUZZ_BUILD)/damaged
# The damage generator (fuzz/picture_damage.cpp): damaged pictures made with
# each format's structure in mind, from the test pictures and the built-in
# one. What it finds goes to the build folder, as libFuzzer's does.
DAMAGE = nice $(FUZZ_BUILD)/fuzz/picture_damage --keep $(FUZZ_BUILD) --corpus $(FUZZ_BUILD)/damaged \
	tests/pictures assets/background.jpg
# The video reader's from the videos the tests make (scripts/make-test-videos)
# and the video damage generator's cases.
VIDEO_FUZZER = nice $(FUZZ_BUILD)/fuzz/video_fuzzer -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	-artifact_prefix=$(FUZZ_BUILD)/video- $(FUZZ_BUILD)/video-corpus $(FUZZ_BUILD)/video-seeds \
	$(FUZZ_BUILD)/video-damaged
# The video damage generator (fuzz/video_damage_main.cpp): damaged MP4,
# Matroska, AVI and GIF files made with each container's structure in mind.
VIDEO_DAMAGE = nice $(FUZZ_BUILD)/fuzz/video_damage --keep $(FUZZ_BUILD) --corpus $(FUZZ_BUILD)/video-damaged \
	$(FUZZ_BUILD)/video-seeds

.PHONY: all deps build run web test stress build-sanitize test-sanitize build-tsan test-tsan build-fuzz fuzz-seeds \
	fuzz fuzz-check bench install uninstall package clean

all: build

deps:
	@scripts/install-deps

# The build that is tested, installed and packaged compiles and links with
# Debian's flags as dpkg-buildflags gives them, hardening included: fortify,
# the stack protector, relro and bind-now (Debian's compiler makes PIE
# anyway). CMake's Release flags come after them, so -O3 stays.
DEB_BUILD_MAINT_OPTIONS ?= hardening=+all
export DEB_BUILD_MAINT_OPTIONS
DEB_CXXFLAGS = $$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)
DEB_LDFLAGS = $$(dpkg-buildflags --get LDFLAGS)

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DONDEL_WERROR=$(WERROR) \
		-DCMAKE_CXX_FLAGS="$(DEB_CXXFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$(DEB_LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(DEB_LDFLAGS)" \
		-DCMAKE_MODULE_LINKER_FLAGS="$(DEB_LDFLAGS)" > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@echo "Ondel: double-click the window to close it."
	$(BUILD)/ondel

test: build
	cd $(BUILD) && $(CTEST)

# The window under half a minute of flooding input with a window manager,
# alone: it keeps both cores busy.
stress: build
	$(BUILD)/tests/window_stress_tests

# The web module and its page, built by emscripten into $(BUILD)/web/site,
# and its npm package in $(BUILD)/web/package (`make build` builds them too).
web: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DONDEL_WERROR=$(WERROR) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target ondel_web
	@echo "The page is in $(BUILD)/web/site: serve it with any static server, for example"
	@echo "  python3 -m http.server -d $(BUILD)/web/site 8000    and open http://localhost:8000/"
	@echo "The npm package is in $(BUILD)/web/package: npm pack $(BUILD)/web/package makes its tarball"

build-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDEL_SANITIZE=ON \
		-DONDEL_WERROR=$(WERROR) > /dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

test-sanitize: build-sanitize
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(CTEST)
	@$(MAKE) --no-print-directory fuzz-check

# The frame step on several threads under ThreadSanitizer: the stepper's
# tests and the golden runs of ondel-render, the only code with threads.
build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDEL_TSAN=ON \
		-DONDEL_WERROR=$(WERROR) > /dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target stepper_tests render_tests

test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		$(CTEST) -R '^(FrameStepper\.|Kernels/StepperTest\.|GoldenRuns\..*EveryThreadCount)'

# The fuzz targets of the picture decoder and the video reader, built by
# clang with libFuzzer, ASan and UBSan in a folder of its own.
build-fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DONDEL_FUZZ=ON -DONDEL_WERROR=$(WERROR) > /dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-seeds: build-fuzz
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/video-corpus $(FUZZ_BUILD)/video-damaged
	@[ -f $(FUZZ_BUILD)/video-seeds/anim.gif ] || scripts/make-test-videos $(FUZZ_BUILD)/video-seeds

fuzz: fuzz-seeds
	$(DAMAGE) --seconds $(FUZZ_DAMAGE_SECONDS)
	$(FUZZER) -max_total_time=$(FUZZ_SECONDS)
	$(VIDEO_FUZZER) -max_total_time=$(FUZZ_SECONDS)
	$(VIDEO_DAMAGE) --seconds $(FUZZ_DAMAGE_SECONDS)

# Briefly, with libFuzzer's running commentary kept in a log.
fuzz-check: fuzz-seeds
	@echo "Fuzzing the picture decoder for $(FUZZ_CHECK_SECONDS) s"
	@$(DAMAGE) --seconds $(FUZZ_CHECK_DAMAGE_SECONDS)
	@$(FUZZER) -max_total_time=$$(( $(FUZZ_CHECK_SECONDS) - $(FUZZ_CHECK_DAMAGE_SECONDS) )) > $(FUZZ_BUILD)/fuzz.log 2>&1 || \
		{ tail -n 60 $(FUZZ_BUILD)/fuzz.log; echo "fuzzing found a fault: see $(FUZZ_BUILD)/fuzz.log"; exit 1; }
	@grep -E '^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' $(FUZZ_BUILD)/fuzz.log
	@echo "Fuzzing the video reader for $(VIDEO_FUZZ_CHECK_SECONDS) s"
	@$(VIDEO_FUZZER) -max_total_time=$(VIDEO_FUZZ_CHECK_SECONDS) > $(FUZZ_BUILD)/video-fuzz.log 2>&1 || \
		{ tail -n 60 $(FUZZ_BUILD)/video-fuzz.log; echo "fuzzing found a fault: see $(FUZZ_BUILD)/video-fuzz.log"; exit 1; }
	@grep -E '^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' $(FUZZ_BUILD)/video-fuzz.log

bench: build
	$(BUILD)/bench/ondel_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	$(BUILD)/bench/ondel_render_bench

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

# The Debian packages, $(BUILD)/ondel_VERSION_ARCH.deb,
# $(BUILD)/libondel-dev_VERSION_ARCH.deb,
# $(BUILD)/gstreamer1.0-ondel_VERSION_ARCH.deb and
# $(BUILD)/frei0r-plugin-ondel_VERSION_ARCH.deb.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
