# Thin front end over CMake: everything is built into build/.
BUILD ?= build
JOBS  ?= 2
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build check test bench clean install uninstall

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Runs every test suite and ends with one pass/fail summary line.
check test: build
	tools/run-tests

bench: build
	@for b in bench/*; do [ -x "$$b" ] && "$$b"; done

# bin/koz, bin/kozpack, bin/vistrel, their manual pages and kozpack's
# modules, under $(DESTDIR)$(PREFIX); uninstall removes what install wrote.
install: build
	sh tools/install "$(BUILD)" "$(DESTDIR)" "$(PREFIX)"

uninstall:
	sh tools/install --uninstall "$(DESTDIR)" "$(PREFIX)"

clean:
	rm -rf $(BUILD)
