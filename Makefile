# Two commands: `make run` (the main job) and `make test` (all tests). See README.md.
JOBS ?= $(shell nproc)
BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

# Every build below compiles through the compiler cache (CMakeLists.txt sets it as the launcher).
# Paths under the checkout are hashed relative to it, so two clones share their hits, and the
# cache's size stays bounded.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
export CCACHE_MAXSIZE ?= 5G

.PHONY: deps build test run bench fuzz clean

deps:
	./scripts/install-deps

# The test build carries AddressSanitizer and UndefinedBehaviorSanitizer. Line tables (-g1) are
# enough for their reports' stacks and cost a quarter less to compile than full debug information.
# It also compiles the benchmarks (run by `make bench` only) and the fuzz targets (their seeds run
# as tests), so that every program of the project compiles in the build CI makes.
build:
	./scripts/install-deps bench
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BENCH=ON \
	    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The main job's build is optimised, with line tables for a crash's stack. The QEMU image is built
# only for KESTRELVANE_VM=qemu (its first build downloads Debian's kernel package).
run: deps
	cmake -S . -B build-run -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TESTS=OFF \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
	cmake --build build-run -j $(JOBS) $(if $(filter qemu,$(KESTRELVANE_VM)),--target all guest-image-qemu)
	./tools/run-main

bench:
	./scripts/install-deps bench
	cmake -S . -B build-bench -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	./tools/bench/run-all build-bench

fuzz:
	./scripts/install-deps fuzz
	./tools/fuzz/run-all $(FUZZ_SECONDS)

clean:
	rm -rf build build-run build-bench build-fuzz build-campaign
