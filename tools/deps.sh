#!/bin/sh
# deps.sh GROUP... - makes sure that what the named parts of the build need is here.
#
# The one list of the project's prerequisites, by Debian/Ubuntu package. Each group
# names what one leg needs:
#   build    compiler, CMake, make, zlib, libdeflate, libcrypto (SHA-256 for --hash),
#            libfuse 3 and fusermount3 (--mount and its tests), GoogleTest and the JSON
#            reader of the tests (make, make demo, make test, make test-asan, make test-tsan)
#   windows  the MinGW-w64 cross compiler and its zlib, and libdeflate's source
#            (make windows, make test-windows, make package)
#   wine     GoogleTest's sources and Wine, to run the suite on Windows (make test-windows)
#   fuzz     clang and its fuzzer runtime (make fuzz)
#   package  dpkg-shlibdeps, groff and the package checks: lintian, unzip (make package)
#   python   the Python module and its tests: Python's headers, pybind11, pytest (make,
#            make python, make test, make package)
#   bench    the peers and the timer of the tool bench: zip, unzip, 7-Zip (7zz), GNU time,
#            python3 (make bench)
#
# Nothing is done when everything is present. Otherwise, as root or where `sudo -n`
# works, the missing packages are installed with apt-get (one update, then one
# non-interactive install), saying so; elsewhere, or with QUILLO_NO_INSTALL=1 in the
# environment, the command to run is printed and the script fails.
#
# No distribution packages libdeflate for MinGW, so the Windows build compiles its
# decoder from Debian's source package (the version of libdeflate-dev). It is
# unpacked once into LIBDEFLATE_SOURCE (default /usr/local/src/quillo-libdeflate,
# which the Makefile passes to CMake), outside the repository; where the apt sources
# have no deb-src entry, one is added beside the distribution's sources file
# (/etc/apt/sources.list.d/quillo-deb-src.*) with the same mirrors and suites.
set -eu

libdeflate_source=${LIBDEFLATE_SOURCE:-/usr/local/src/quillo-libdeflate}
fetch_libdeflate=""

missing=""
need() {
  case " $missing " in
    *" $1 "*) ;;
    *) missing="$missing $1" ;;
  esac
}
has() { command -v "$1" >/dev/null 2>&1; }
has_glob() {
  for f in $1; do
    [ -e "$f" ] && return 0
  done
  return 1
}

# The deb-src twin of the distribution's own sources: a deb822 file (Debian 12,
# Ubuntu 24.04) or the one-line sources.list, deb lines turned into deb-src lines.
has_deb_src() {
  grep -qs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
    grep -qsi '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}
add_deb_src() {
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/ubuntu.sources; do
    if [ -f "$f" ]; then
      sed 's/^Types:.*/Types: deb-src/' "$f" >/etc/apt/sources.list.d/quillo-deb-src.sources
      return 0
    fi
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list \
      >/etc/apt/sources.list.d/quillo-deb-src.list
    return 0
  fi
  echo "quillo: no apt sources to add a deb-src entry to" >&2
  return 1
}

# Downloads libdeflate's source package (apt checks it against the signed indexes)
# and unpacks it in a scratch folder beside the destination, which it then becomes
# in one rename. Runs as root (the script itself or through sudo -n).
fetch_libdeflate_source() {
  has_deb_src || add_deb_src
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  parent=$(dirname "$libdeflate_source")
  mkdir -p "$parent"
  scratch=$(mktemp -d "$parent/.quillo-libdeflate.XXXXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  # apt downloads as its own user where it can write the folder.
  chmod 755 "$scratch"
  if id _apt >/dev/null 2>&1; then chown _apt "$scratch"; fi
  (cd "$scratch" && apt-get source -qq --download-only libdeflate)
  # (dpkg-source cannot check the uploader's signature without their key; apt has
  # already checked the files against the archive's signed indexes.)
  if ! dpkg-source -x "$scratch"/libdeflate_*.dsc "$scratch/tree" >"$scratch/log" 2>&1; then
    cat "$scratch/log" >&2
    exit 1
  fi
  # A folder left there without the source is replaced only when empty.
  if [ -e "$libdeflate_source" ] && ! rmdir "$libdeflate_source" 2>/dev/null; then
    echo "quillo: $libdeflate_source is there but holds no libdeflate source;" \
      "remove it or choose another LIBDEFLATE_SOURCE" >&2
    exit 1
  fi
  mv "$scratch/tree" "$libdeflate_source"
  rm -rf "$scratch"
  trap - EXIT
  echo "quillo: libdeflate's source is in $libdeflate_source"
}

# `deps.sh --fetch-libdeflate`: only the source download, as root (what the group
# `windows` runs through sudo -n, and what to run by hand where it cannot).
if [ "${1:-}" = --fetch-libdeflate ]; then
  fetch_libdeflate_source
  exit 0
fi

for group in "$@"; do
  case "$group" in
    build)
      has g++ || need g++
      has cmake || need cmake
      has make || need make
      [ -f /usr/include/zlib.h ] || need zlib1g-dev
      [ -f /usr/include/gtest/gtest.h ] || need libgtest-dev
      [ -f /usr/include/libdeflate.h ] || need libdeflate-dev
      [ -f /usr/include/fuse3/fuse.h ] || need libfuse3-dev
      [ -x /usr/bin/pkg-config ] || need pkg-config
      [ -x /usr/bin/fusermount3 ] || need fuse3
      [ -f /usr/include/nlohmann/json.hpp ] || need nlohmann-json3-dev
      [ -f /usr/include/openssl/evp.h ] || need libssl-dev
      ;;
    windows)
      has x86_64-w64-mingw32-g++-posix || need g++-mingw-w64-x86-64-posix
      [ -f /usr/x86_64-w64-mingw32/include/zlib.h ] || need libz-mingw-w64-dev
      if [ ! -f "$libdeflate_source/libdeflate.h" ] ||
        [ ! -f "$libdeflate_source/lib/deflate_decompress.c" ]; then
        fetch_libdeflate=yes
        has dpkg-source || need dpkg-dev
      fi
      ;;
    wine)
      [ -f /usr/src/googletest/CMakeLists.txt ] || need googletest
      has wine || { need wine64; need wine; }
      ;;
    fuzz)
      has clang++ || need clang
      has_glob "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" ||
        need libclang-rt-14-dev
      ;;
    package)
      has dpkg-shlibdeps || need dpkg-dev
      has groff || need groff-base
      has lintian || need lintian
      has unzip || need unzip
      ;;
    python)
      has_glob "/usr/include/python3*/Python.h" || need python3-dev
      [ -f /usr/include/pybind11/pybind11.h ] || need pybind11-dev
      [ -f /usr/lib/python3/dist-packages/pytest/__init__.py ] || need python3-pytest
      ;;
    bench)
      has zip || need zip
      has unzip || need unzip
      has 7zz || need 7zip
      [ -x /usr/bin/time ] || need time
      has python3 || need python3
      ;;
    *)
      echo "deps.sh: unknown group '$group' (build, windows, wine, fuzz, package, python, bench)" >&2
      exit 2
      ;;
  esac
done

[ -z "$missing" ] && [ -z "$fetch_libdeflate" ] && exit 0
missing=${missing# }

if [ "${QUILLO_NO_INSTALL:-}" != 1 ] && has apt-get; then
  if [ "$(id -u)" = 0 ]; then
    as_root=""
  elif has sudo && sudo -n true 2>/dev/null; then
    as_root="sudo -n"
  else
    as_root="no"
  fi
  if [ "$as_root" != no ]; then
    if [ -n "$missing" ]; then
      echo "quillo: installing what the build needs: $missing"
      $as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
      # shellcheck disable=SC2086
      $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
    fi
    if [ -n "$fetch_libdeflate" ]; then
      echo "quillo: fetching libdeflate's source for the Windows build"
      if [ -z "$as_root" ]; then
        fetch_libdeflate_source
      else
        $as_root env LIBDEFLATE_SOURCE="$libdeflate_source" sh "$0" --fetch-libdeflate
      fi
    fi
    exit 0
  fi
fi

if [ -n "$missing" ]; then
  echo "quillo: missing what the build needs: $missing" >&2
  echo "quillo: install it with:  sudo apt-get install $missing" >&2
fi
if [ -n "$fetch_libdeflate" ]; then
  echo "quillo: missing libdeflate's source in $libdeflate_source (for the Windows build)" >&2
  echo "quillo: fetch it with:  sudo env LIBDEFLATE_SOURCE=$libdeflate_source" \
    "sh tools/deps.sh --fetch-libdeflate" >&2
fi
exit 1
