# make run  - install what is missing, build, start the program in ./run
# make test - install what is missing, build, run every test suite
# make test-sanitizers - the C++ tests again under AddressSanitizer and
#   UndefinedBehaviorSanitizer, in their own build folder
BUILD ?= build
JOBS ?= $(shell nproc)
export CTEST_OUTPUT_ON_FAILURE = 1

SAN_BUILD ?= build-sanitizers

.PHONY: run run-prepare test setup frontend program backend build test-backend test-frontend test-e2e test-sanitizers clean

# The program alone (with the page it embeds): all `make run` needs.
# `exec` leaves the program itself as the recipe's process, so whoever
# started `make run` can end it by the process group it started.
run: run-prepare
	cd run && exec ./quorvel.editor.gui

# Builds and copies into ./run exactly what `run` starts.
run-prepare: program
	mkdir -p run
	cp $(BUILD)/quorvel.editor run/quorvel.editor
	cp $(BUILD)/quorvel.editor.gui run/quorvel.editor.gui

test: build
	$(MAKE) test-frontend test-backend test-e2e

setup:
	bash scripts/setup.sh

frontend: setup
	cd frontend && npm run build

program: frontend
	cmake --preset default -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target quorvel.editor quorvel.editor.gui

# Everything else too: the test executables and the benchmarks.
backend: program
	cmake --build $(BUILD) -j $(JOBS)

build: backend

test-frontend:
	cd frontend && npm test

test-backend:
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-e2e:
	bash scripts/e2e.sh $(BUILD)/quorvel.editor

# The page tests stay out: they drive the same handlers through a browser,
# which the C++ tests already run through the real server.
test-sanitizers: frontend
	bash scripts/sanitizers.sh $(SAN_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) frontend/dist
