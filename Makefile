# Thin wrapper around CMake: `make`, `make test`, `make demo`, `make test-asan`, `make test-tsan`,
# `make fuzz`, `make fuzz-corpus`, `make install PREFIX=P`, `make windows`, `make test-windows`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Checks for what a leg needs and installs what is missing where allowed (see the script).
DEPS = sh tools/deps.sh

.PHONY: all build test demo clean

all: build

build:
	$(DEPS) build python
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# `make python`: the Python module in $(BUILD)/python, so that
# `PYTHONPATH=$(BUILD)/python python3 -c 'import quillo'` finds it (built for the
# distribution's python3; -DPython3_EXECUTABLE=... at the first cmake for another).
# `make python-install`: the module copied into PYTHON_SITE, by default the user's own
# folder of packages of PYTHON (a virtual environment's own, when PYTHON is one's),
# after checking that PYTHON imports it.
PYTHON ?= python3
PYTHON_SITE ?= $(shell $(PYTHON) -c 'import site, sys, sysconfig; \
	print(sysconfig.get_paths()["platlib"] if sys.prefix != sys.base_prefix else site.getusersitepackages())')

.PHONY: python python-install
python:
	$(DEPS) build python
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target python

python-install: python
	cd / && PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -c 'import quillo' || \
		{ echo "quillo: the module in $(BUILD)/python is not for $(PYTHON)" >&2; exit 1; }
	rm -rf "$(DESTDIR)$(PYTHON_SITE)/quillo"
	mkdir -p "$(DESTDIR)$(PYTHON_SITE)"
	cp -R $(BUILD)/python/quillo "$(DESTDIR)$(PYTHON_SITE)/quillo"
	rm -rf "$(DESTDIR)$(PYTHON_SITE)/quillo/__pycache__"
	@echo "quillo: the module is in $(DESTDIR)$(PYTHON_SITE)/quillo"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	sh examples/demo.sh $(BUILD)/quillo

# Installs the tool, the package library, its headers, CMake and pkg-config files and
# the manual page below PREFIX (DESTDIR, when set, is put in front of every path).
PREFIX ?= /usr/local

.PHONY: install
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz $(WIN_BUILD) build-pkg build-pkg-win dist

# `make bench`: quillo against zip/unzip and 7-Zip (7zz) on three trees of real files (see README),
# table in bench/RESULTS.md. The trees are made by CORPORA_SCRIPT (relative to the
# repository root) when missing. Not part of `make test`.
CORPORA ?= $(HOME)/.cache/quillo-corpora
CORPORA_SCRIPT ?= ../shared/bench-corpora.sh
REPS ?= 5
REPS_BIG ?= 3
BENCH_THREADS ?= default
BENCH_TOOL ?= build-bench/quillo
BENCH_ONLY ?=
BENCH_WORKS ?=
BENCH_RESULTS ?= bench/RESULTS.md
BENCH_SCRATCH ?=
# The extract runs again with its packages and outputs here ("" to skip).
BENCH_MEMORY ?= /dev/shm
BENCH_NOTE ?=

.PHONY: bench bench-build bench-codec
bench-build:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILLO_BUILD_BENCH=ON -DQUILLO_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target codec_bench quillo python

bench: bench-build
	sh tools/deps.sh bench
	python3 bench/tool_bench.py --corpora "$(CORPORA)" --script "$(CORPORA_SCRIPT)" \
		--tool "$(BENCH_TOOL)" --only "$(BENCH_ONLY)" --works "$(BENCH_WORKS)" --reps $(REPS) --reps-big $(REPS_BIG) \
		--threads $(BENCH_THREADS) --results "$(BENCH_RESULTS)" --scratch "$(BENCH_SCRATCH)" \
		--memory "$(BENCH_MEMORY)" --codec-bench build-bench/bench/codec_bench \
		--python-module build-bench/python --note "$(BENCH_NOTE)"

# The block codec with reused zlib streams against a fresh stream per block.
bench-codec: bench-build
	build-bench/bench/codec_bench

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (the tool
# that the suite runs as a child process is built the same way). A sanitizer report
# in the tool exits with its own code, so it never passes for the tool's status 1.
ASAN_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all -g -O1
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:exitcode=86:abort_on_error=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87

.PHONY: test-asan
test-asan:
	$(DEPS) build
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLO_BUILD_PYTHON=OFF \
		"-DCMAKE_CXX_FLAGS=$(ASAN_FLAGS)" \
		"-DCMAKE_EXE_LINKER_FLAGS=$(ASAN_FLAGS)"
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# The whole suite under ThreadSanitizer, the tool that it runs included: the worker
# threads of create and repack must show no race. A report exits with its own code.
TSAN_FLAGS = -fsanitize=thread -fno-omit-frame-pointer -g -O1

.PHONY: test-tsan
test-tsan:
	$(DEPS) build
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUILLO_BUILD_PYTHON=OFF \
		"-DCMAKE_CXX_FLAGS=$(TSAN_FLAGS)" \
		"-DCMAKE_EXE_LINKER_FLAGS=$(TSAN_FLAGS)"
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:exitcode=88 ctest --output-on-failure -j $(JOBS)

# libFuzzer harnesses (clang): build, write the seeds, run each for FUZZ_SECONDS (those in
# FUZZERS_LONG for FUZZ_SECONDS_LONG). A harness starts from its kept corpus
# fuzz/seeds/HARNESS (tracked, made by `make fuzz-corpus`) and from the generated seeds in
# its working corpus fuzz/corpus/HARNESS (untracked), where the inputs it finds are added.
FUZZ_SECONDS ?= 60
FUZZ_SECONDS_LONG ?= $(FUZZ_SECONDS)
FUZZERS = fuzz_codec fuzz_decode fuzz_deflate fuzz_package fuzz_options fuzz_repack fuzz_extract
FUZZERS_LONG ?= fuzz_decode fuzz_deflate
FUZZ_MAX_LEN_fuzz_codec = 16384
FUZZ_MAX_LEN_fuzz_decode = 16384
FUZZ_MAX_LEN_fuzz_deflate = 16384
FUZZ_MAX_LEN_fuzz_package = 32768
FUZZ_MAX_LEN_fuzz_options = 512
FUZZ_MAX_LEN_fuzz_repack = 16384
FUZZ_MAX_LEN_fuzz_extract = 16384
# The extract command prints its progress, error and diagnostic lines (stdout and
# stderr): not wanted in the log; libFuzzer keeps its own output.
FUZZ_FLAGS_fuzz_extract = -close_fd_mask=3
# $(call FUZZ_TIME,HARNESS): its seconds. $(call FUZZ_RUN,HARNESS): its command line with
# its limits; what makes it fail is written to fuzz/artifacts/HARNESS-*.
FUZZ_TIME = $(if $(filter $(1),$(FUZZERS_LONG)),$(FUZZ_SECONDS_LONG),$(FUZZ_SECONDS))
FUZZ_RUN = build-fuzz/fuzz/$(1) -rss_limit_mb=2048 -max_len=$(FUZZ_MAX_LEN_$(1)) \
	$(FUZZ_FLAGS_$(1)) -artifact_prefix=fuzz/artifacts/$(1)-
# $(call FUZZ_SHOW,HARNESS), after a failed run: the inputs the harness wrote to
# fuzz/artifacts/ since `make fuzz` began, in base64, so that a CI log holds them
# (libFuzzer itself prints only short ones).
FUZZ_SHOW = for a in $$(find fuzz/artifacts -name '$(1)-*' -newer fuzz/artifacts/.started); do \
	echo "== $$a in base64 (base64 -d gives it back):"; base64 "$$a"; done

.PHONY: fuzz fuzz-build fuzz-corpus
fuzz-build:
	$(DEPS) build fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DQUILLO_BUILD_FUZZERS=ON -DQUILLO_BUILD_TESTS=OFF -DQUILLO_BUILD_PYTHON=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZERS) make_seeds
	build-fuzz/fuzz/make_seeds fuzz/corpus

fuzz: fuzz-build
	mkdir -p fuzz/artifacts $(addprefix fuzz/seeds/,$(FUZZERS))
	touch fuzz/artifacts/.started
	$(foreach f,$(FUZZERS),echo "== $(f) ($(call FUZZ_TIME,$(f)) s)" && \
		{ $(call FUZZ_RUN,$(f)) -max_total_time=$(call FUZZ_TIME,$(f)) -print_final_stats=1 \
		fuzz/corpus/$(f) fuzz/seeds/$(f) || { $(call FUZZ_SHOW,$(f)); false; }; } && ) true

# `make fuzz-corpus`: remakes the kept corpus. Each harness runs FUZZ_CORPUS_SECONDS as
# `make fuzz` does; then libFuzzer's merge (-merge=1) picks, smallest first, the inputs
# of the kept and working corpora that reach code edges the generated seeds do not, and
# they become fuzz/seeds/HARNESS (commit it). Edges alone (-use_counters=0), not how
# often each runs: that keeps tens of inputs per harness rather than hundreds.
FUZZ_CORPUS_SECONDS ?= 300
FUZZ_MERGE = build-fuzz/fuzz-merge

fuzz-corpus: fuzz-build
	mkdir -p fuzz/artifacts $(addprefix fuzz/seeds/,$(FUZZERS))
	rm -rf $(FUZZ_MERGE)
	build-fuzz/fuzz/make_seeds $(FUZZ_MERGE)
	$(foreach f,$(FUZZERS),echo "== $(f) ($(FUZZ_CORPUS_SECONDS) s, then the merge)" && \
		$(call FUZZ_RUN,$(f)) -max_total_time=$(FUZZ_CORPUS_SECONDS) -print_final_stats=1 \
		fuzz/corpus/$(f) fuzz/seeds/$(f) && \
		ls $(FUZZ_MERGE)/$(f) > $(FUZZ_MERGE)/$(f).generated && \
		$(call FUZZ_RUN,$(f)) -merge=1 -use_counters=0 $(FUZZ_MERGE)/$(f) fuzz/seeds/$(f) fuzz/corpus/$(f) && \
		(cd $(FUZZ_MERGE)/$(f) && xargs rm -f < ../$(f).generated) && \
		rm -rf fuzz/seeds/$(f) && mv $(FUZZ_MERGE)/$(f) fuzz/seeds/$(f) && ) true
	for d in $(addprefix fuzz/seeds/,$(FUZZERS)); do \
		echo "$$d: $$(ls $$d | wc -l) files, $$(du -sb $$d | cut -f1) bytes"; done

# Cross build of quillo.exe for 64-bit Windows with MinGW-w64 (posix thread model),
# needs g++-mingw-w64-x86-64-posix and libz-mingw-w64-dev; the .exe needs no DLL.
# libdeflate's decompressor is compiled in from its source in LIBDEFLATE_SOURCE,
# which deps.sh unpacks there from Debian's source package (without it, zlib only).
WIN_BUILD ?= build-win
LIBDEFLATE_SOURCE ?= /usr/local/src/quillo-libdeflate
export LIBDEFLATE_SOURCE
WIN_TOOLCHAIN = -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	-DQUILLO_LIBDEFLATE_SOURCE=$(LIBDEFLATE_SOURCE)
WIN_CONFIGURE = cmake -S . -B $(WIN_BUILD) $(WIN_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release

.PHONY: windows test-windows
windows:
	$(DEPS) build windows
	$(WIN_CONFIGURE) -DQUILLO_BUILD_TESTS=OFF
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The tool and the whole suite cross-built the same way (GoogleTest from
# /usr/src/googletest) and run under Wine through ctest (needs wine64 and wine as
# well), with the import-table check and the comparison with the Linux tool's
# packages, for which the Linux tool is built first; the Linux suite is built too,
# and every case of it must run under Wine but those of tests/linux_only_tests.txt.
test-windows:
	$(DEPS) build windows wine
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target quillo quillo_tests
	$(WIN_CONFIGURE) -DQUILLO_BUILD_TESTS=ON -DQUILLO_LINUX_TOOL=$(CURDIR)/$(BUILD)/quillo
	cmake --build $(WIN_BUILD) -j $(JOBS)
	sh tests/run_under_wine.sh $(WIN_BUILD) $(JOBS) $(CURDIR)/$(BUILD)/tests/quillo_tests

# `make package`: dist/quillo_VERSION_ARCH.deb (the tool, the manual page, the library
# with its headers, CMake and pkg-config files, the completion, the copyright file),
# dist/python3-quillo_VERSION_ARCH.deb (the Python module: packaging/python-deb.sh) and,
# from the Windows build, dist/quillo-VERSION-win64.zip (quillo.exe and its documents).
.PHONY: package
package:
	$(DEPS) build python windows package
	cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DQUILLO_BUILD_TESTS=OFF -DQUILLO_PYTHON_INSTALL_DIR=lib/python3/dist-packages
	cmake --build build-pkg -j $(JOBS)
	cd build-pkg && cpack -G DEB -B $(CURDIR)/dist
	sh packaging/python-deb.sh build-pkg dist
	cmake -S . -B build-pkg-win $(WIN_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release \
		-DQUILLO_BUILD_TESTS=OFF
	cmake --build build-pkg-win -j $(JOBS)
	cd build-pkg-win && cpack -G ZIP -B $(CURDIR)/dist
	rm -rf dist/_CPack_Packages
	ls dist
