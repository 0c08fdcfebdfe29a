# Front door: `make run ARGS="…"` and `make test` do all set-up on a fresh
# Debian machine. Builds go through CMake + Ninja into $(BUILD_DIR).

BUILD_DIR ?= build
BUILD_TYPE ?= Debug
JOBS ?= $(shell nproc)

# The tests read a served index with the sqlite3 shell and Python's module,
# as a user's own tools would.
DEB_PACKAGES := g++ cmake ninja-build ccache lld pkg-config binutils git curl \
  libsqlite3-dev nlohmann-json3-dev libtomlplusplus-dev libasio-dev libre2-dev \
  libsodium-dev libtbb-dev libfmt-dev libxxhash-dev libicu-dev libgtest-dev libgmock-dev \
  libbenchmark-dev nodejs \
  wabt clang-14 lld-14 wasi-libc libclang-rt-14-dev-wasm32 libseccomp-dev python3 sqlite3

# Only the benchmarks need these (ripgrep is the text-search yardstick, GNU
# time the peak memory of the scale benchmark).
BENCH_DEB_PACKAGES := ripgrep time

NPM_STAMP := third_party/node_modules/.vossik-installed

# apt waits up to ten minutes for another apt to let go of its lock (a fresh
# machine's automatic upgrades hold it for minutes after boot) instead of
# failing the set-up at once.
APT_GET := apt-get -o DPkg::Lock::Timeout=600

.PHONY: setup bench-setup configure build run test check-warnings bench clean

setup: $(NPM_STAMP)
	@missing=""; \
	for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	command -v npm >/dev/null 2>&1 || missing="$$missing npm"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO $(APT_GET) update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO $(APT_GET) install -y -qq --no-install-recommends $$missing; \
	fi

# npm packages: the tree-sitter runtime and grammar sources, pinned by the lockfile.
$(NPM_STAMP): third_party/package.json third_party/package-lock.json
	@command -v npm >/dev/null 2>&1 || { SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO $(APT_GET) update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO $(APT_GET) install -y -qq npm; }
	@node -e 'const [a,b,c]=process.versions.node.split(".").map(Number); process.exit(a>20||(a==20&&(b>18||(b==18&&c>=1)))?0:1)' || \
	  { echo "setup: Node.js >= 20.18.1 is needed (found $$(node --version)); the MCP conformance suite does not run on older ones"; exit 1; }
	cd third_party && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
	@touch $@

# Test programs compile their sources in batches: a clean build takes half
# the compile time for them. The Debug build keeps line tables only (`-g1`:
# backtraces name the file and line, a debugger shows no locals): with full
# debug information eight sampled sources took a fifth longer to compile
# (41.4 s against 33.3 s together), and a clean `make test` on two cores took
# 33 minutes. A build directory of your own can keep `-g`.
# WERROR=ON fails the build on a compiler warning in the project's code (CI).
WERROR ?= OFF
CMAKE_OPTIONS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVOSSIK_UNITY_TESTS=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DVOSSIK_WERROR=$(WERROR)
CONFIGURED := $(BUILD_DIR)/.vossik-configured

# Configures a new build dir, and again an existing one whose options differ
# from these (the stamp holds the options it was last configured with).
configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || [ "$$(cat $(CONFIGURED) 2>/dev/null)" != "$(CMAKE_OPTIONS)" ]; then \
	  cmake -S . -B $(BUILD_DIR) $(CMAKE_OPTIONS) && echo "$(CMAKE_OPTIONS)" > $(CONFIGURED); \
	fi

build: setup configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/bin/vossik $(ARGS)

# Twice as many tests as processors at once: many of them wait on a spawned
# daemon, a timer or a child process, so two cores ran the suite in 244 s
# with four at once against 369 s with two.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# GCC's optimiser reports warnings the Debug build never sees (its -O2
# object-size and initialisation checks): the Release build with every
# warning an error, into the README's Release build directory. CI runs only
# the Debug build (.ci/run says why): run this before a merge.
check-warnings:
	$(MAKE) build BUILD_DIR=build-release BUILD_TYPE=Release WERROR=ON

bench-setup:
	@missing=""; \
	for p in $(BENCH_DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO $(APT_GET) update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO $(APT_GET) install -y -qq --no-install-recommends $$missing; \
	fi

bench: build bench-setup
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)
	bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
