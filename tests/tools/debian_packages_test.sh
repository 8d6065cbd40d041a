#!/usr/bin/env bash
# The Debian packages of a build: names, dependencies and contents, the udev
# rule made from the build's identifiers, and zancam taking a picture under
# zansim from the packages' files alone (unpacked, not installed).
#
# Usage: debian_packages_test.sh BUILD_DIR VERSION VENDOR_HEX PRODUCT_HEX
set -euo pipefail
build=$1 version=$2 vendor=$3 product=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/zansdk-debs.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb() { echo "$work/out/$1_${version}_$(dpkg --print-architecture).deb"; }
for p in libzansdk0 libzansdk-dev zansdk-tools; do
  [ -f "$(deb $p)" ] || { fail "no package $p"; ls "$work/out" >&2; exit 1; }
done

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
expect_depends() {  # PACKAGE DEPENDENCY-REGEX
  field "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qE "^$2\$" ||
    fail "$1: Depends '$(field "$1" Depends)' lacks $2"
}
expect_file() {  # PACKAGE PATH-REGEX
  contents "$1" | grep -qE "^$2\$" || fail "$1 lacks $2"
}

expect_depends libzansdk0 'libusb-1\.0-0( \(.*\))?'
expect_depends libzansdk-dev "libzansdk0 \(= ${version//./\\.}\)"
expect_depends libzansdk-dev 'libusb-1\.0-0-dev'
expect_depends zansdk-tools "libzansdk0 \(= ${version//./\\.}\)"
expect_depends zansdk-tools 'libcfitsio[0-9]+( \(.*\))?'
expect_depends zansdk-tools 'libpng16-16( \(.*\))?'
expect_depends zansdk-tools 'umockdev'
expect_file libzansdk0 '/usr/lib/(.*/)?libzansdk\.so\.0(\.[0-9.]+)?'
expect_file libzansdk0 '/usr/lib/udev/rules\.d/70-zansdk\.rules'
expect_file libzansdk-dev '/usr/include/zansdk/(ZanSDK\.h|sysdep\.h|zansdk\.hpp|zansdk_config\.h)'
expect_file libzansdk-dev '/usr/lib/(.*/)?pkgconfig/zansdk\.pc'
expect_file libzansdk-dev '/usr/lib/(.*/)?cmake/ZanSDK/ZanSDKConfig\.cmake'
expect_file zansdk-tools '/usr/bin/zancam'
expect_file zansdk-tools '/usr/bin/zansim'
expect_file zansdk-tools '/usr/share/man/man1/zancam\.1(\.gz)?'
if contents libzansdk0 | grep -qE '\.so$|/include/'; then
  fail "libzansdk0 carries development files"
fi
[ "$(dpkg-deb -f "$(deb libzansdk0)" Package)" = libzansdk0 ] || fail "runtime package name"

# The rule, for this build's identifiers.
root=$work/root
for p in libzansdk0 libzansdk-dev zansdk-tools; do dpkg-deb -x "$(deb $p)" "$root"; done
rule=$(grep -v '^#' "$root/usr/lib/udev/rules.d/70-zansdk.rules" | sed '/^\s*$/d')
want="SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"$vendor\", ATTRS{idProduct}==\"$product\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\""
[ "$rule" = "$want" ] || fail "udev rule: '$rule', want '$want'"
dpkg-deb -e "$(deb libzansdk0)" "$work/control"
grep -q ldconfig "$work/control/postinst" || fail "postinst does not run ldconfig"

# The packaged programs, with the packaged library only.
lib=$(dirname "$(find "$root" -name 'libzansdk.so.0' -print -quit)")
LD_LIBRARY_PATH=$lib ldd "$root/usr/bin/zancam" | grep -q "$lib/libzansdk.so.0" ||
  fail "packaged zancam does not load the packaged library"
(cd "$work" && LD_LIBRARY_PATH=$lib "$root/usr/bin/zansim" --time-scale 100 -- \
  "$root/usr/bin/zancam" capture -t 10 -o packaged.fits --png -q) ||
  fail "packaged zansim -- zancam capture failed"
[ -s "$work/packaged.fits" ] && [ -s "$work/packaged.png" ] || fail "no FITS file and preview"
if readelf -d "$root/usr/bin/zancam" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
  fail "packaged zancam keeps the build tree in its run path"
fi

# Without the rule in a folder udev reads, zancam points at the packaged one.
if ! ls /etc/udev/rules.d/70-zansdk.rules /run/udev/rules.d/70-zansdk.rules \
     /usr/lib/udev/rules.d/70-zansdk.rules /lib/udev/rules.d/70-zansdk.rules \
     /usr/local/lib/udev/rules.d/70-zansdk.rules >/dev/null 2>&1; then
  message=$(LD_LIBRARY_PATH=$lib "$root/usr/bin/zansim" --cameras 0 --unopenable -- \
    "$root/usr/bin/zancam" list 2>&1 || true)
  case $message in
    *"Copy the udev rule $root/usr/lib/udev/rules.d/70-zansdk.rules to /etc/udev/rules.d"*) ;;
    *) fail "permission message does not name the packaged rule: $message" ;;
  esac
fi

[ $failed -eq 0 ] && echo "Debian packages OK"
exit $failed
