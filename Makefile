# Thin front end over CMake: everything is built into build/.
BUILD ?= build
JOBS  ?= 2

.PHONY: all build check test bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Runs every test suite and ends with one pass/fail summary line.
check test: build
	tools/run-tests

bench: build
	@for b in bench/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
