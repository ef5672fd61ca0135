# Convenience front end over CMake.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# Every time a build writes into what it makes (the members of the .deb and
# the .zip, the linker's time stamps) is the last commit's, so that the same
# commit packaged anywhere, at any time, gives the same bytes. One given in
# the environment is kept; outside a git checkout there is none.
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
SOURCE_DATE_EPOCH := $(shell git -C $(CURDIR) log -1 --format=%ct 2>/dev/null)
endif
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif

.PHONY: all deps configure test media-test demo bench install install-strip package clean \
        windows windows-configure windows-test windows-package

# What the targets asked for need from Debian's archive (scripts/install-deps
# lists the groups): each installs its group and no more, and a target made
# for another (windows for windows-test) installs what the one asked for
# needs.
group_of_test = test
group_of_media-test = media
group_of_bench = bench
group_of_package = package
group_of_windows = windows
group_of_windows-configure = windows
group_of_windows-package = windows
group_of_windows-test = windows-test
DEPS ?= $(or $(sort $(foreach goal,$(MAKECMDGOALS),$(group_of_$(goal)))),build)

# The programs and their manual pages; the tests and the benchmarks are
# built by make test and make bench.
all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	scripts/install-deps $(DEPS)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

# Every test whose tools are here; at the end, the groups left out for want
# of a tool, and the command that brings them.
test: all
	cmake --build $(BUILD) -j $(JOBS) --target test_programs
	rm -f $(BUILD)/skipped-tools.txt
	status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_FLAGS) || status=$$?; \
	python3 tests/e2e/tools.py report $(BUILD)/skipped-tools.txt; exit $$status

# The tests on real media (loop devices, FUSE, a Samba share): root only.
media-test: all
	$(MAKE) test DEPS=media CTEST_FLAGS="-R 'e2e\.test_media'"

demo: all
	python3 demo/run_demo.py --bin $(BUILD)/bin --dir $(BUILD)/demo

bench: all
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bench/run_benchmarks $(BUILD)

# PREFIX is where the programs will live; DESTDIR, when given, is a staging
# root put in front of it (make install DESTDIR=/tmp/stage).
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The programs without their debugging information, as the package has them
# (the README installs this way).
install-strip: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The build directory keeps only the package just made. CPack gives the
# package's directories and its own members the modes the umask leaves, so
# it runs under 022, as dpkg-buildpackage does.
package: all
	rm -f $(BUILD)/*.deb
	cd $(BUILD) && umask 022 && cpack -G DEB
	@ls $(BUILD)/*.deb

# Windows: cross-built with mingw-w64, tested under Wine.
WINDOWS_BUILD ?= build-windows
WINDOWS_PROGRAMS = zt-sort zt-fix zt-check zt-export zt-import

# The time the Windows programs and their zip record (the linker and strip
# take it from SOURCE_DATE_EPOCH) is that of the last commit, unless
# SOURCE_DATE_EPOCH is set: a commit built twice gives the same bytes.
GIVEN_EPOCH := $(SOURCE_DATE_EPOCH)
WINDOWS_EPOCH = $(or $(GIVEN_EPOCH),$(shell git log -1 --format=%ct 2>/dev/null),$(shell stat -c %Y CMakeLists.txt))
windows windows-configure windows-test windows-package: export SOURCE_DATE_EPOCH = $(WINDOWS_EPOCH)

windows-configure: deps
	cmake -S . -B $(WINDOWS_BUILD) \
	      -DCMAKE_TOOLCHAIN_FILE="$(CURDIR)/cmake/mingw-w64-x86_64.cmake" \
	      -DZT_BENCH=OFF $(CMAKE_FLAGS)

windows: windows-configure
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# One Wine server for the whole run, rather than one that exits whenever no
# program has run for a few seconds and is started again by the next.
windows-test: windows
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target test_programs
	wineserver -p 2>/dev/null || true
	status=0; ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS) || status=$$?; \
	wineserver -k 2>/dev/null || true; exit $$status

# Only the programs: packaging builds no test and runs nothing under Wine.
windows-package: windows-configure
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target $(WINDOWS_PROGRAMS)
	scripts/windows-package $(WINDOWS_BUILD)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)
