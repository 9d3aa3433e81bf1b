# Quillgate: make run | make test | make bench
JOBS     ?= $(shell nproc)
BUILD    ?= build
CMAKE_ARGS ?=

.PHONY: all deps build build-asan build-tsan build-fuzz run test test-plain test-asan test-tsan test-fuzz fuzz bench format format-check clean deb install

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Asan $(CMAKE_ARGS)
	cmake --build $(BUILD)-asan -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Tsan $(CMAKE_ARGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)

# The libFuzzer targets of the parsers that read outside input, a clang tree of their own.
build-fuzz: deps
	cmake -S fuzz -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)-fuzz -j $(JOBS)

# The gateway in program mode, in the foreground, with its registry under ./var/registry,
# browsers accepted on port 8080 and the access log in ./var/log/access.log (unless set otherwise).
run: build
	@mkdir -p var/registry
	@QUILLGATE_REGISTRY=$(CURDIR)/var/registry $(BUILD)/bin/qgreg query 'HKCU\Software\Velomar\Quillgate\Log' /v accessFile >/dev/null 2>&1 || \
	  QUILLGATE_REGISTRY=$(CURDIR)/var/registry $(BUILD)/bin/qgreg add 'HKCU\Software\Velomar\Quillgate\Log' /v accessFile /t REG_SZ /d ./var/log/access.log /f >/dev/null
	QUILLGATE_REGISTRY=$(CURDIR)/var/registry $(BUILD)/bin/QGSvc

export ASAN_OPTIONS  := detect_leaks=1:halt_on_error=1:abort_on_error=0
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS  := halt_on_error=1:second_deadlock_stack=1

# Every test in the plain build, then again under AddressSanitizer + UBSan, the threaded tests
# under ThreadSanitizer, and a short run of the fuzz targets.
test: test-plain test-asan test-tsan test-fuzz

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan: build-asan
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE plain-only

test-tsan: build-tsan
	cd $(BUILD)-tsan && ctest --output-on-failure -j $(JOBS) --timeout 600 -L threaded -LE plain-only

# A short run of every fuzz target (all at once), then a long one under `make fuzz`.
FUZZ_SECONDS ?= 600
test-fuzz: build-fuzz
	fuzz/run.sh $(BUILD)-fuzz 10

fuzz: build-fuzz
	fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# The Debian package, build/deb/quillgate_<version>_amd64.deb, checked by lintian.
deb: build
	rm -rf $(BUILD)/deb
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error $(BUILD)/deb/*.deb

# Installs the built programs on this machine without the package (as root).
install: build
	packaging/install.sh $(BUILD)

bench: build
	@scripts/deps.sh bench
	bench/run.sh $(BUILD)

# The code's style is .clang-format's: `make format` applies it to every C++ file, `make
# format-check` (run by CI) fails on any file that differs.
CLANG_FORMAT ?= clang-format
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')

format: deps
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: deps
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz
