#!/usr/bin/env bash
# Builds the Debian packages from a configured and built tree:
#   bash cmake/build-debs.sh BUILD_DIR OUT_DIR
# (or `cmake --build --preset release --target debs`). Each package is the
# install components it needs, put in place with `cmake --install --prefix
# /usr`, plus what Debian expects around them: stripped binaries, the
# copyright file and changelog in /usr/share/doc/PACKAGE, compressed manual
# pages, control files (Depends from dpkg-shlibdeps, md5sums, shlibs and the
# ldconfig trigger, conffiles, maintainer scripts). Files are owned by root
# and dated by the changelog, so the same tree gives the same packages.
set -euo pipefail

die() { printf 'build-debs: %s\n' "$*" >&2; exit 1; }
(($# == 2)) || die "usage: build-debs.sh BUILD_DIR OUT_DIR"

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
debian=$src/cmake/debian
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
[[ -n $version ]] || die "$build is not a configured build directory"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
[[ $libdir == lib/$multiarch ]] ||
  die "the build installs libraries into '$libdir', the packages need 'lib/$multiarch': configure a new build directory (cmake --fresh)"
[[ $(dpkg-parsechangelog -l "$debian/changelog" -SVersion) == "$version" ]] ||
  die "cmake/debian/changelog has no entry for $version"
maintainer=${BV_MAINTAINER:-brelvane-mqtt developers <maintainers@brelvane-mqtt.invalid>}
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$debian/changelog" -STimestamp)
export SOURCE_DATE_EPOCH

abi=${version%%.*}
lib_pkg=libbrelvane-mqtt$abi
dev_pkg=libbrelvane-mqtt-dev
daemon_pkg=brelvane-mqttd
python_pkg=python3-brelvane-mqtt

# Laid out as debhelper does (debian/PACKAGE), where dpkg-shlibdeps looks.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/debian
mkdir -p "$tree"

# Installs components into the package's tree.
stage() {
  local pkg=$1 component
  shift
  for component in "$@"; do
    DESTDIR=$tree/$pkg cmake --install "$build" --component "$component" --prefix /usr >/dev/null
  done
}

is_elf() { [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == '177ELF' ]]; }

# What dh_strip does: debug information and the notes out of every ELF file.
strip_binaries() {
  local file
  while IFS= read -r -d '' file; do
    if [[ $file == *.a ]]; then
      strip --strip-debug --remove-section=.comment --remove-section=.note \
        --enable-deterministic-archives "$file"
    elif is_elf "$file"; then
      strip --strip-unneeded --remove-section=.comment --remove-section=.note "$file"
    fi
  done < <(find "$1" -type f -print0)
}

docs() {
  local pkg=$1 doc=$tree/$1/usr/share/doc/$1
  mkdir -p "$doc"
  cp "$debian/copyright" "$doc/copyright"
  # A native package (the version has no Debian revision) has changelog.gz.
  gzip -9n <"$debian/changelog" >"$doc/changelog.gz"
  if [[ -d $tree/$pkg/usr/share/man ]]; then
    find "$tree/$pkg/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
  fi
}

# Depends of the package's ELF files, our own library included through
# shlibs.local.
shlib_depends() {
  local pkg=$1 files
  local file
  files=()
  # dpkg-shlibdeps finds the package of a file by its DEBIAN folder.
  mkdir -p "$tree/$pkg/DEBIAN"
  while IFS= read -r -d '' file; do
    is_elf "$work/$file" && files+=("$file")
  done < <(cd "$work" && find "debian/$pkg" -type f ! -name '*.a' -print0)
  ((${#files[@]})) || return 0
  printf 'Source: brelvane-mqtt\n\nPackage: %s\nArchitecture: any\n' "$pkg" >"$tree/control"
  printf 'libbrelvane-mqtt %s %s (= %s)\n' "$abi" "$lib_pkg" "$version" >"$tree/shlibs.local"
  (cd "$work" && dpkg-shlibdeps -O -l"$tree/$lib_pkg/usr/$libdir" "${files[@]}") |
    sed -n 's/^shlibs:Depends=//p'
}

# control PACKAGE ARCH SECTION MULTIARCH DEPENDS SUMMARY < long description
control() {
  local pkg=$1 pkg_arch=$2 section=$3 multi=$4 depends=$5 summary=$6 dir=$tree/$1
  mkdir -p "$dir/DEBIAN"
  {
    printf 'Package: %s\nSource: brelvane-mqtt\nVersion: %s\nArchitecture: %s\n' "$pkg" "$version" "$pkg_arch"
    printf 'Maintainer: %s\nInstalled-Size: %s\n' "$maintainer" \
      "$(du -sk --apparent-size --exclude=DEBIAN "$dir" | cut -f1)"
    [[ -n $depends ]] && printf 'Depends: %s\n' "$depends"
    printf 'Section: %s\nPriority: optional\n' "$section"
    [[ -n $multi ]] && printf 'Multi-Arch: %s\n' "$multi"
    printf 'Description: %s\n' "$summary"
    sed -e 's/^$/./' -e 's/^/ /'
  } >"$dir/DEBIAN/control"
}

finish() {
  local pkg=$1 dir=$tree/$1
  # Only root owns files (--root-owner-group); the modes are the usual ones.
  find "$dir" -type d -exec chmod 0755 {} +
  find "$dir" -type f ! -path "$dir/usr/bin/*" ! -path "$dir/DEBIAN/*" -exec chmod 0644 {} +
  (cd "$dir" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 -r md5sum) >"$dir/DEBIAN/md5sums"
  chmod 0644 "$dir"/DEBIAN/*
  for script in postinst prerm postrm; do
    [[ -f $dir/DEBIAN/$script ]] && chmod 0755 "$dir/DEBIAN/$script"
  done
  find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/${pkg}_${version}_$(
    sed -n 's/^Architecture: //p' "$dir/DEBIAN/control").deb" >/dev/null
}

# Packages of earlier versions would be picked up by `apt install OUT/*.deb`.
rm -f "$out/$lib_pkg"_*.deb "$out/$dev_pkg"_*.deb "$out/$daemon_pkg"_*.deb "$out/$python_pkg"_*.deb

# ---- libbrelvane-mqtt1: the shared library --------------------------------------------
stage "$lib_pkg" runtime
strip_binaries "$tree/$lib_pkg"
docs "$lib_pkg"
control "$lib_pkg" "$arch" libs same "$(shlib_depends "$lib_pkg")" \
  "embeddable MQTT broker library" <<'TEXT'
An MQTT 3.1.1 and 5.0 broker (TCP and WebSocket) that runs inside the
host's process behind a small C API: start and stop it, publish into it,
read its counters, topics and latest messages as JSON, and keep retained
messages, sessions and a daily message log on disk.

This package contains the shared library.
TEXT
printf 'libbrelvane-mqtt %s %s (>= %s)\n' "$abi" "$lib_pkg" "$version" >"$tree/$lib_pkg/DEBIAN/shlibs"
printf 'activate-noawait ldconfig\n' >"$tree/$lib_pkg/DEBIAN/triggers"
# The symbols file lets a package built against this one depend on the
# oldest version that has the calls it uses.
(cd "$work" && dpkg-gensymbols -q -p"$lib_pkg" -P"debian/$lib_pkg" -v"$version" \
  -O"debian/$lib_pkg/DEBIAN/symbols")
sed -i "1a* Build-Depends-Package: $dev_pkg" "$tree/$lib_pkg/DEBIAN/symbols"
finish "$lib_pkg"

# ---- libbrelvane-mqtt-dev: header, archive, CMake and pkg-config files ------------------
stage "$dev_pkg" development
strip_binaries "$tree/$dev_pkg"
docs "$dev_pkg"
control "$dev_pkg" "$arch" libdevel same "$lib_pkg (= $version), zlib1g-dev, libssl-dev" \
  "embeddable MQTT broker library - development files" <<'TEXT'
An MQTT 3.1.1 and 5.0 broker (TCP and WebSocket) that runs inside the
host's process behind a small C API.

This package contains the C header with its header-only C++20 layer, the
static archive, the CMake package (find_package(brelvane-mqtt) gives
brelvane::mqtt and brelvane::mqtt_static) and the pkg-config file
brelvane-mqtt.pc.
TEXT
finish "$dev_pkg"

# ---- brelvane-mqttd: the program as a service -------------------------------------------
stage "$daemon_pkg" daemon
install -D -m 0644 "$src/daemon/dist/brelvane-mqttd.service" \
  "$tree/$daemon_pkg/lib/systemd/system/brelvane-mqttd.service"
install -D -m 0644 "$src/daemon/dist/brelvane-mqttd.conf" \
  "$tree/$daemon_pkg/etc/brelvane-mqttd/brelvane-mqttd.conf"
strip_binaries "$tree/$daemon_pkg"
docs "$daemon_pkg"
control "$daemon_pkg" "$arch" net foreign "$(shlib_depends "$daemon_pkg")" \
  "MQTT broker service built on brelvane-mqtt" <<'TEXT'
brelvane-mqttd serves MQTT 3.1.1 and 5.0 over TCP and WebSocket, keeps
retained messages and persistent sessions across restarts and can log every
routed message to daily files. It can serve a live web dashboard and
Prometheus metrics over HTTP.

The package runs it as a systemd service under a user of its own, with its
settings in /etc/brelvane-mqttd/brelvane-mqttd.conf and its state in
/var/lib/brelvane-mqttd. brelvane-passwd makes and changes the password
files it reads, in the form mosquitto_passwd writes.
TEXT
printf '/etc/brelvane-mqttd/brelvane-mqttd.conf\n' >"$tree/$daemon_pkg/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  cp "$debian/brelvane-mqttd.$script" "$tree/$daemon_pkg/DEBIAN/$script"
done
finish "$daemon_pkg"

# ---- python3-brelvane-mqtt: the ctypes binding ------------------------------------------
site=$tree/$python_pkg/usr/lib/python3/dist-packages
install -D -m 0644 -t "$site/brelvane_mqtt" "$src"/bindings/python/brelvane_mqtt/*.py \
  "$src/bindings/python/brelvane_mqtt/py.typed"
# The metadata pip and importlib.metadata read, so that the installed
# binding is known by its distribution name.
mkdir -p "$site/brelvane_mqtt-$version.dist-info"
printf 'Metadata-Version: 2.1\nName: brelvane-mqtt\nVersion: %s\nSummary: %s\nRequires-Python: >=3.9\n' \
  "$version" "Python binding (ctypes) of brelvane-mqtt, an embeddable MQTT broker library" \
  >"$site/brelvane_mqtt-$version.dist-info/METADATA"
printf 'debian\n' >"$site/brelvane_mqtt-$version.dist-info/INSTALLER"
docs "$python_pkg"
control "$python_pkg" all python "" "python3:any, $lib_pkg (>= $version)" \
  "embeddable MQTT broker library - Python 3 binding" <<'TEXT'
An MQTT 3.1.1 and 5.0 broker (TCP and WebSocket) that runs inside the
host's process behind a small C API.

This package contains the Python 3 module brelvane_mqtt, which loads the
shared library with ctypes and offers typed calls and report objects.
TEXT
finish "$python_pkg"

printf 'build-debs: %s\n' "$out"/*_"$version"_*.deb
