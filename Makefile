# The two user commands: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
TEST_BUILD ?= build-test
ASAN_BUILD ?= build-asan
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

.PHONY: all deps build run test windows bench package release format format-check clean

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
windows: deps
	scripts/windows-build.sh build-windows

bench: deps
	scripts/bench.sh

package: build
	scripts/package.sh $(BUILD)

release: package
	scripts/release.sh $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(ASAN_BUILD) build-fuzz build-bench build-windows
