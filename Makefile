# The two commands a user needs: `make run` and `make test`. Both install what
# is missing (Debian packages, as root), configure, build, then run.

ifdef CI
WERROR := -DKESTROM_WERROR=ON
endif
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test clean

all: build

deps:
	@scripts/install-deps base

configure: deps
	cmake --preset default $(WERROR) $(CMAKE_ARGS)

build: configure
	cmake --build --preset default -j $(JOBS)

run: build
	build/bin/no_secret_leak

test: build
	ctest --preset default -j $(JOBS)

clean:
	rm -rf build build-*
