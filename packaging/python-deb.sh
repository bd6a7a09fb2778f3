#!/bin/sh
# python-deb.sh BUILD DIST - DIST/python3-quillo_VERSION_ARCH.deb: the Python module
# built in BUILD (configured with -DCMAKE_INSTALL_PREFIX=/usr and
# -DQUILLO_PYTHON_INSTALL_DIR=lib/python3/dist-packages, as `make package` does),
# beside the tool's package, with its copyright and changelog, its library
# dependencies found by dpkg-shlibdeps and the Python version it was built for.
set -eu
build=$(cd "$1" && pwd)
mkdir -p "$2"
dist=$(cd "$2" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(quillo VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/root"

DESTDIR="$root" cmake --install "$build" --component python >/dev/null
module=$(find "$root" -name '_quillo.cpython-*.so')
[ -n "$module" ] || { echo "python-deb.sh: no module in $build (was pybind11 found?)" >&2; exit 1; }
case "$module" in
  "$root/usr/lib/python3/dist-packages/quillo/"*) ;;
  *) echo "python-deb.sh: the module is not below /usr/lib/python3/dist-packages" >&2; exit 1 ;;
esac
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$module"
chmod 644 "$module"
# cpython-311-x86_64-linux-gnu: the interpreter's minor version it loads into.
minor=$(basename "$module" | sed -n 's/^_quillo\.cpython-3\([0-9]*\)-.*/\1/p')

doc="$root/usr/share/doc/python3-quillo"
mkdir -p "$doc"
cp "$source/LICENSE" "$doc/copyright"
printf 'python3-quillo (%s) unstable; urgency=medium\n\n  * Release %s; CHANGELOG.md of quillo lists the changes.\n\n -- The quillo authors <quillo@example.org>  %s\n' \
  "$version" "$version" "$(date -u -R)" | gzip -9n >"$doc/changelog.gz"
find "$root" -type d -exec chmod 755 {} +

# The libraries the module links (libc, libstdc++, zlib, libdeflate).
mkdir -p "$stage/debian"
printf 'Source: quillo\n\nPackage: python3-quillo\nArchitecture: any\n' >"$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O -e"$module" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: python3-quillo
Version: $version
Architecture: $arch
Maintainer: The quillo authors <quillo@example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: python3 (>= 3.$minor), python3 (<< 3.$((minor + 1))), $shlibs
Section: python
Priority: optional
Homepage: https://example.org/quillo
Description: read, create and edit .pck package archives from Python
 The module quillo reads, creates and edits .pck package archives with the
 interface of the standard library's zipfile: namelist, infolist, read, open,
 extract, extractall, a context manager, and writestr, write and delete in
 an edit that replaces the package whole. It runs quillo's package library
 itself, not the console tool.
CONTROL
# The bytecode Python writes beside the module goes with it.
cat >"$root/DEBIAN/prerm" <<'PRERM'
#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
  py3clean -p python3-quillo
else
  rm -rf /usr/lib/python3/dist-packages/quillo/__pycache__
fi
PRERM
chmod 755 "$root/DEBIAN/prerm"
deb="$dist/python3-quillo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
