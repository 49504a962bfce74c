# make        builds the app into build/ (build/tesmira, build/llama-server, the page inside)
# make run    sets up this machine, builds the app, starts it
# make test   sets up this machine, builds the app and its tests, runs every test (also under
#             ASan/UBSan); fails if the run changed anything in $HOME or the XDG folders
# make build-tests  builds the app and its tests into build/ (for ctest by hand)
# make bench  builds the benchmarks and runs them
# make format formats the C++ tree (clang-format) and ui/ (Prettier); make test checks it
# make soak   the long crash soaks and the fuzz of the command surface (short versions are in make test)
# make install    installs the package's release build into $(PREFIX) (default /usr/local; DESTDIR honoured)
# make package    builds a .deb (Release, the server with every x86-64 CPU variant) into build/package

BUILD      ?= build
ASAN_BUILD ?= build/asan
JOBS       ?= $(shell nproc)
# Warnings fail every build but the package's (see there).
WERROR     ?= ON
CMAKE_ARGS ?=
PREFIX     ?= /usr/local
PACKAGE_BUILD ?= build/package

.PHONY: all setup configure build build-tests asan run test test-style test-main test-asan format bench soak clean install package package-build

all: build

setup:
	@scripts/setup.sh

# A configure that failed leaves CMakeCache.txt behind but no Makefile: the next make configures again.
$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DTESMIRA_WERROR=$(WERROR) $(CMAKE_ARGS)

# TESMIRA_JOBS: the jobs of the llama.cpp build, which runs once per source version.
build: $(BUILD)/Makefile
	TESMIRA_JOBS=$(JOBS) cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/Makefile:
	cmake -S . -B $(ASAN_BUILD) -DTESMIRA_SANITIZE=ON -DTESMIRA_BENCH=OFF -DTESMIRA_WERROR=$(WERROR) $(CMAKE_ARGS)

# The test programs depend on the app, so these build it as well. A build folder configured
# before these targets existed is configured again first.
build-tests: $(BUILD)/Makefile
	@[ -d $(BUILD)/tests/CMakeFiles/tesmira_tests.dir ] || cmake $(BUILD) >/dev/null
	TESMIRA_JOBS=$(JOBS) cmake --build $(BUILD) -j $(JOBS) --target tesmira_tests

asan: $(ASAN_BUILD)/Makefile
	@[ -d $(ASAN_BUILD)/tests/CMakeFiles/tesmira_tests.dir ] || cmake $(ASAN_BUILD) >/dev/null
	TESMIRA_JOBS=$(JOBS) cmake --build $(ASAN_BUILD) -j $(JOBS) --target tesmira_tests

run: setup build
	scripts/run.sh $(BUILD)

# The listing of the home folder is compared around the test run only: builds may fill the
# cache of llama-server (~/.cache/tesmira) and npm's.
test: setup test-style build-tests asan
	scripts/home-unchanged.sh --except $(BUILD) --except $(ASAN_BUILD) -- \
	  $(MAKE) --no-print-directory test-main test-asan

test-style:
	scripts/check-style.sh

format:
	scripts/check-style.sh --fix

test-main:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# In a home of its own, as the tests: the benchmarks start the app too.
bench: $(BUILD)/Makefile
	@[ -d $(BUILD)/bench/CMakeFiles/tesmira_benches.dir ] || cmake $(BUILD) >/dev/null
	TESMIRA_JOBS=$(JOBS) cmake --build $(BUILD) -j $(JOBS) --target tesmira_benches
	tests/support/run_isolated.sh scripts/bench.sh $(BUILD)

# Outside ctest: the long rounds outlast its per-test timeout. The sanitizer build finds the
# crashes, the plain build measures memory.
SOAK_ENV := TESMIRA_SOAK=long TZ=America/Bogota LLAMA_ARG_THREADS=2
soak: setup build-tests asan
	$(SOAK_ENV) tests/support/run_isolated.sh $(BUILD)/tests/test_soak --gtest_color=no
	$(SOAK_ENV) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  tests/support/run_isolated.sh $(ASAN_BUILD)/tests/test_soak --gtest_color=no

# What is installed is the package's build: optimised, stripped, with the portable server.
install: package-build
	cmake --install $(PACKAGE_BUILD) --prefix $(PREFIX) --strip

# The package's own build: optimised, no tests, and a server that picks the best CPU kernels
# of whatever x86-64 machine runs it. Warnings stay warnings: GCC 12 reports false -Wrestrict
# inside libstdc++ at -O3.
$(PACKAGE_BUILD)/Makefile:
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DTESMIRA_TESTS=OFF -DTESMIRA_BENCH=OFF \
	  -DTESMIRA_LLAMA_VARIANTS=ON -DTESMIRA_WERROR=OFF $(CMAKE_ARGS)

package-build: $(PACKAGE_BUILD)/Makefile
	TESMIRA_JOBS=$(JOBS) cmake --build $(PACKAGE_BUILD) -j $(JOBS)

package: setup package-build
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/*.deb

clean:
	rm -rf $(BUILD)
