# The two user commands: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
TEST_BUILD ?= build-test
ASAN_BUILD ?= build-asan
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

.PHONY: all deps build run test windows windows-release bench package release format format-check clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DNORVANTA_AUTOMATION=OFF
	cmake --build $(BUILD)

run: build
	scripts/run.sh $(BUILD)

test: deps
	scripts/test.sh

# The Windows programs and their tests, cross-built with MinGW-w64 into build-windows/.
# WINDOWS_CMAKE_ARGS adds configure settings, e.g. a release's updater endpoint and key.
windows: deps
	scripts/windows-build.sh build-windows $(WINDOWS_CMAKE_ARGS)

# The Windows programs alone, without the test builds' settings, into build-windows-release/: the
# tree the setup is made from.
windows-release: deps
	scripts/windows-build.sh build-windows-release $(WINDOWS_CMAKE_ARGS) \
		-DNORVANTA_TEST_PORT_OWNER=OFF -DNORVANTA_BUILD_TESTS=OFF

bench: deps
	scripts/bench.sh

# The Debian package and the .run from the Linux build, the setup from the Windows release one.
package: build windows-release
	NORVANTA_WINDOWS_BUILD=$(CURDIR)/build-windows-release scripts/package.sh $(BUILD)

release: package
	scripts/release.sh $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(ASAN_BUILD) build-fuzz build-bench build-windows build-windows-release
