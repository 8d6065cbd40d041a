#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages that scripts/build-debs.sh made: lintian finds no error
# and no warning; names, dependencies and contents; the USB identifiers they
# were built for (the default pair, or the one given with --usb-id) in the
# library, the udev rule and its postinst, the AppStream entry, the INDI
# driver's entry, zancam --version and Python's zansdk.usb_id; the rule
# matches the packaged zansim's simulated camera and nothing else; a camera
# of another pair is no camera to this build, which says which pair it looks
# for; then the packages installed with apt-get, and zancam taking a whole
# frame under zansim from the installed files,
# a program and the packaged examples built against the installed zansdk.pc
# and CMake package, and the Alpaca service answering on loopback as an
# unprivileged user.
#
# Installing changes the machine, so it happens only when
# ZANSDK_TEST_INSTALL_DEBS=1 (CI sets it on its fresh machine) and none of the
# packages is installed already; the packages are purged again at the end.
# Otherwise the same picture is taken from the unpacked packages.
#
# Usage: debian_packages_test.sh [--usb-id vvvv:pppp] DEB_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
default_id=$(sed -n 's/^set(ZANSDK_DEFAULT_USB_ID "\([0-9a-fA-F:]*\)").*/\1/p' "$top/CMakeLists.txt")
usb_id=$default_id
if [ "${1:-}" = --usb-id ]; then usb_id=$2; shift 2; fi
[ $# -eq 1 ] || { echo "Usage: $0 [--usb-id vvvv:pppp] DEB_DIR" >&2; exit 2; }
usb_id=${usb_id,,}
[[ $usb_id =~ ^[0-9a-f]{4}:[0-9a-f]{4}$ ]] || { echo "no USB ID pair: '$usb_id'" >&2; exit 2; }
vendor=${usb_id%:*} product=${usb_id#*:}
# A pair this build is not for: the default one, or another for a default build.
other_id=${default_id,,}
[ "$usb_id" != "$other_id" ] || other_id=12ab:34cd
debs=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/zansdk-debs.XXXXXX")
installed=()
cleanup() {
  if [ ${#installed[@]} -gt 0 ]; then
    apt-get purge -y -o DPkg::Lock::Timeout=300 "${installed[@]}" >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log" >&2; echo "FAIL: could not purge ${installed[*]}" >&2; }
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
cmake_version=$(sed -n 's/^project(libzansdk VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ "${version%-*}" = "$cmake_version" ] ||
  fail "debian/changelog has version $version, CMakeLists.txt $cmake_version"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# Every package debian/control declares, and its debug symbols where it has
# compiled code.
mapfile -t packages < <(sed -n 's/^Package: *//p' "$top/debian/control")
deb() {  # PACKAGE: its .deb file, or nothing
  local file
  for file in "$debs/$1_${version}_"*.deb; do
    if [ -e "$file" ]; then echo "$file"; fi
    return 0
  done
}
for p in "${packages[@]}"; do
  [ -n "$(deb "$p")" ] || { fail "no package $p in $debs"; ls "$debs" >&2; exit 1; }
done
for p in libzansdk0 zansdk-tools; do
  [ -n "$(deb "$p-dbgsym")" ] || fail "no debug symbols package $p-dbgsym"
done

# lintian, at every level a distribution's maintainer looks at. Overrides
# must say why the tag does not apply.
lintian_status=0
lintian --fail-on error,warning --display-level '>=warning' "$debs"/*.changes >"$work/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian.log" >&2 || true
[ $lintian_status -eq 0 ] || fail "lintian found errors or warnings"
for overrides in "$top"/debian/*lintian-overrides "$top"/debian/source/lintian-overrides; do
  [ -f "$overrides" ] || continue
  awk -v file="$overrides" '
    /^[[:space:]]*$/ { comment = 0; next }
    /^#/ { comment = 1; next }
    !comment { print file ": override without a comment saying why: " $0; bad = 1 }
    END { exit bad }' "$overrides" >&2 || fail "uncommented lintian override"
done

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
expect_depends() {  # PACKAGE DEPENDENCY-REGEX
  field "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -E "^$2\$" >/dev/null ||
    fail "$1: Depends '$(field "$1" Depends)' lacks $2"
}
expect_file() {  # PACKAGE PATH-REGEX
  contents "$1" | grep -E "^$2\$" >/dev/null || fail "$1 lacks $2"
}
exact="\\(= ${version//./\\.}\\)"
expect_depends libzansdk0 'libusb-1\.0-0( \(.*\))?'
expect_depends libzansdk-dev "libzansdk0 $exact"
expect_depends libzansdk-dev 'libusb-1\.0-0-dev'
expect_depends zansdk-tools "libzansdk0 $exact"
expect_depends zansdk-tools 'libcfitsio[0-9]+( \(.*\))?'
expect_depends zansdk-tools 'libpng16-16( \(.*\))?'
expect_depends zansdk-tools 'umockdev'
expect_file libzansdk0 "/usr/lib/$multiarch/libzansdk\\.so\\.0"
expect_file libzansdk0 '/lib/udev/rules\.d/70-zansdk\.rules'
expect_file libzansdk-dev '/usr/include/zansdk/(ZanSDK\.h|sysdep\.h|zansdk\.hpp|zansdk_config\.h)'
expect_file libzansdk-dev "/usr/lib/$multiarch/pkgconfig/zansdk\\.pc"
expect_file libzansdk-dev "/usr/lib/$multiarch/cmake/ZanSDK/ZanSDKConfig\\.cmake"
expect_file zansdk-tools '/usr/bin/zancam'
expect_file zansdk-tools '/usr/bin/zansim'
expect_file zansdk-tools '/usr/share/man/man1/zancam\.1\.gz'
expect_file zansdk-tools '/usr/share/man/man1/zansim\.1\.gz'
if contents libzansdk0 | grep -E '\.so$|/include/' >/dev/null; then
  fail "libzansdk0 carries development files"
fi
[ "$(field libzansdk0 Multi-Arch)" = same ] || fail "libzansdk0 is not Multi-Arch: same"

# The INDI driver and the Python module, once debian/control has them.
has_package() { [[ " ${packages[*]} " == *" $1 "* ]]; }
if has_package indi-zansdk; then
  expect_depends indi-zansdk "libzansdk0 $exact"
  expect_depends indi-zansdk 'libindidriver1( \(.*\))?'
  expect_file indi-zansdk '/usr/bin/indi_zan_ccd'
  expect_file indi-zansdk '/usr/share/indi/indi_zan_ccd\.xml'
  expect_file indi-zansdk '/usr/share/man/man1/indi_zan_ccd\.1\.gz'
fi
if has_package python3-zansdk; then
  # Its extension links libzansdk.so.0: built for the library's architecture.
  [ "$(field python3-zansdk Architecture)" = "$(field libzansdk0 Architecture)" ] ||
    fail "python3-zansdk is not built for the library's architecture"
  # As the library's symbols file gives it.
  expect_depends python3-zansdk "libzansdk0 \\(>= ${cmake_version//./\\.}\\)"
  expect_depends python3-zansdk 'python3-numpy'
  field python3-zansdk Recommends | grep -w python3-astropy >/dev/null || fail "python3-zansdk does not recommend python3-astropy"
  expect_file python3-zansdk '/usr/lib/python3/dist-packages/zansdk/__init__\.py'
  expect_file python3-zansdk '/usr/lib/python3/dist-packages/zansdk/_core\.cpython-.*\.so'
fi

if has_package zansdk-alpaca; then
  expect_depends zansdk-alpaca "libzansdk0 $exact"
  expect_depends zansdk-alpaca 'libmicrohttpd12( \(.*\))?'
  expect_file zansdk-alpaca '/usr/bin/zanalpaca'
  expect_file zansdk-alpaca '/usr/share/man/man1/zanalpaca\.1\.gz'
  expect_file zansdk-alpaca '/etc/zanalpaca/zanalpaca\.conf'
  expect_file zansdk-alpaca '/lib/systemd/system/zanalpaca\.service'
  dpkg-deb -e "$(deb zansdk-alpaca)" "$work/alpaca-control"
  grep -qx /etc/zanalpaca/zanalpaca.conf "$work/alpaca-control/conffiles" ||
    fail "zansdk-alpaca: /etc/zanalpaca/zanalpaca.conf is not a conffile"
  grep -q "deb-systemd-helper enable 'zanalpaca.service'" "$work/alpaca-control/postinst" ||
    fail "zansdk-alpaca: postinst does not enable the service"
fi

root=$work/root
for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$root"; done
for p in "${packages[@]}"; do
  cmp -s "$root/usr/share/doc/$p/copyright" "$top/debian/copyright" ||
    fail "$p does not carry debian/copyright"
done

# The rule and the postinst, for the tree's identifiers.
packaged_rule=$root/lib/udev/rules.d/70-zansdk.rules
rule=$(grep -v '^#' "$packaged_rule" | sed '/^\s*$/d')
want="SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"$vendor\", ATTR{idProduct}==\"$product\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\""
[ "$rule" = "$want" ] || fail "udev rule: '$rule', want '$want'"
note=no
if grep -q '^# 1209:0001 is a pair reserved for testing' "$packaged_rule"; then note=yes; fi
if [ "$usb_id" = 1209:0001 ]; then
  [ $note = yes ] || fail "udev rule does not say that it is for the test identifiers"
else
  [ $note = no ] || fail "udev rule for $usb_id says it is for the test identifiers"
fi
dpkg-deb -e "$(deb libzansdk0)" "$work/control"
grep -q "attr-match=idVendor=$vendor --attr-match=idProduct=$product" "$work/control/postinst" ||
  fail "postinst does not apply the rule to a plugged-in $vendor:$product camera"
if grep -q '^[^#]*ldconfig' "$work/control/postinst"; then fail "postinst calls ldconfig"; fi
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" || fail "no ldconfig trigger"

# The software centres' modalias and the INDI driver's entry name the pair.
modalias=$(sed -n 's|.*<modalias>\(.*\)</modalias>.*|\1|p' \
  "$root/usr/share/metainfo/org.libzansdk.libzansdk.metainfo.xml")
[ "$modalias" = "usb:v${vendor^^}p${product^^}d*" ] || fail "AppStream modalias '$modalias' for $usb_id"
if has_package indi-zansdk; then
  grep -F "USB ID $usb_id " "$root/usr/share/indi/indi_zan_ccd.xml" >/dev/null ||
    fail "indi_zan_ccd.xml does not name $usb_id"
fi

# What a user finds in /usr/share/doc and man: README.Debian, the examples,
# and manual pages that name each other.
expect_file libzansdk0 '/usr/share/doc/libzansdk0/README\.Debian(\.gz)?'
for example in CMakeLists.txt take_image.c first_light.cpp; do
  expect_file libzansdk-dev "/usr/share/doc/libzansdk-dev/examples/${example//./\\.}"
done
expect_file libzansdk-dev '/usr/share/man/man3/zansdk\.3\.gz'
pages=()
for page in "$root"/usr/share/man/man[13]/*.gz; do
  name=${page##*/} name=${name%.gz}
  pages+=("${name%.*}(${name##*.})")
done
for page in "$root"/usr/share/man/man[13]/*.gz; do
  name=${page##*/} name=${name%.gz} name="${name%.*}(${name##*.})"
  see_also=$(zcat "$page" | sed -n '/^\.SH SEE ALSO/,/^\.SH/p' | tr -d '\\' |
    sed -n 's/^\.BR \([^ ]*\) (\([0-9]\)).*/\1(\2)/p')
  for other in "${pages[@]}"; do
    [ "$other" = "$name" ] || [[ $'\n'$see_also$'\n' == *$'\n'"$other"$'\n'* ]] ||
      fail "man page $name: SEE ALSO lacks $other"
  done
done

# The rule matches the simulated camera of the packaged zansim (a camera of
# the package's pair) and no other device on its bus: each match key of the
# rule against the device's sysfs, as udev compares them.
rule_matches() {  # RULE SYSFS_DEVICE: 0 when every match key of RULE holds
  local key value actual uevent
  uevent=$(cat "$2/uevent")
  while IFS= read -r key && IFS= read -r value; do
    case $key in
      SUBSYSTEM) actual=$(sed -n 's/^SUBSYSTEM=//p' <<<"$uevent") ;;
      ENV{*}) key=${key#ENV\{} key=${key%\}}; actual=$(sed -n "s/^$key=//p" <<<"$uevent") ;;
      ATTR{*}) key=${key#ATTR\{} key=${key%\}}; actual=$(cat "$2/$key" 2>/dev/null) || actual= ;;
      *) echo "rule_matches: unknown match key $key" >&2; return 2 ;;
    esac
    # shellcheck disable=SC2053 # udev's values are glob patterns
    [[ $actual == $value ]] || return 1
  done < <(grep -v '^#' "$1" | grep -o '[A-Z]*\({[^}]*}\)\?=="[^"]*"' | sed 's/^\(.*\)=="\(.*\)"$/\1\n\2/')
}
rule_matches_simulated_camera() {  # ZANSIM
  local matched
  matched=$("$1" --foreign 2 --foreign-id "$other_id" -- bash -c "$(declare -f rule_matches)"'
    for device in "$UMOCKDEV_DIR"/sys/bus/usb/devices/*; do
      rule_matches "$1" "$device" && echo "$(cat "$device/idVendor"):$(cat "$device/idProduct")"
    done; true' - "$packaged_rule" 2>&1) || { fail "zansim -- rule check: $matched"; return; }
  [ "$matched" = "$usb_id" ] ||
    fail "the udev rule matches '$matched' among the simulated devices, want only $usb_id"
}

# zancam names the pair its build looks for.
version_names_pair() {  # ZANCAM
  local out
  out=$("$1" --version 2>&1) || true
  [ "$out" = "zancam $cmake_version (cameras with USB ID $usb_id)" ] ||
    fail "$1 --version: '$out', want the pair $usb_id"
}

# A program built against the development files, as a user builds one, and
# the packaged examples, built as their CMakeLists.txt says.
consumer_checks() {  # ROOT (/ when installed)
  local want="ids $vendor:$product version $cmake_version" out
  PKG_CONFIG_PATH=${1%/}/usr/lib/$multiarch/pkgconfig \
    sh -c 'cc -std=c99 -Wall -Wextra -Werror "$1" -o "$2" $(pkg-config --cflags --libs zansdk)' \
    - "$top/tests/install/consumer.c" "$work/consumer_pc" || fail "build against zansdk.pc"
  out=$("$work/consumer_pc" 2>&1) || fail "program built against zansdk.pc: $out"
  [[ $out == *"$want"* ]] || fail "program built against zansdk.pc printed '$out', want '$want'"
  if cmake -S "$top/tests/install/consumer_cmake" -B "$work/consumer_cmake" \
       -DCMAKE_PREFIX_PATH="${1%/}/usr" -DCONSUMER_SOURCE="$top/tests/install/consumer.c" \
       >"$work/cmake.log" 2>&1 && cmake --build "$work/consumer_cmake" >>"$work/cmake.log" 2>&1; then
    out=$("$work/consumer_cmake/consumer_c" 2>&1) || fail "program built with find_package(ZanSDK): $out"
    [[ $out == *"$want"* ]] || fail "program built with find_package(ZanSDK) printed '$out'"
  else
    cat "$work/cmake.log" >&2
    fail "build against the CMake package"
  fi
  local examples=${1%/}/usr/share/doc/libzansdk-dev/examples
  if cmake -S "$examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="${1%/}/usr" \
       >"$work/examples.log" 2>&1 && cmake --build "$work/examples" >>"$work/examples.log" 2>&1; then
    out=$(cd "$work" && "$2" --time-scale 100 -- "$work/examples/take_image" 200 2>&1) ||
      fail "packaged example take_image under zansim: $out"
    [[ $out == "model "*" image, 200 ms, "* ]] || fail "packaged example take_image printed '$out'"
  else
    cat "$work/examples.log" >&2
    fail "the packaged examples do not build against the packaged files"
  fi
}

# A whole frame from a camera of the build's pair, which zansim is told
# rather than left to its default.
take_picture() {  # DIR_OF_zansim_AND_zancam
  local frame
  (cd "$work" && "$1/zansim" --usb-id "$usb_id" --time-scale 100 -- \
    "$1/zancam" capture -t 10 -o packaged.fits --png -q) || fail "zansim -- zancam capture failed"
  [ -s "$work/packaged.png" ] || fail "no preview"
  # BITPIX, NAXIS1, NAXIS2, and whether the data after the header are the
  # whole frame, padded to FITS records of 2880 bytes.
  frame=$(/usr/bin/python3 - "$work/packaged.fits" 2>&1 <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
cards = [data[i:i + 80].decode("ascii", "replace") for i in range(0, len(data), 80)]
assert cards[0].startswith("SIMPLE  =")
end = next(i for i, card in enumerate(cards) if card.rstrip() == "END")
keys = {c[:8].strip(): c[10:].split("/")[0].strip() for c in cards[:end] if c[8:10] == "= "}
bitpix, width, height = int(keys["BITPIX"]), int(keys["NAXIS1"]), int(keys["NAXIS2"])
record = lambda n: -(-n // 2880) * 2880
print(bitpix, width, height, len(data) == record((end + 1) * 80) + record(width * height * 2))
PY
  ) || true
  [ "$frame" = "16 1392 1040 True" ] || fail "not a whole 1392 x 1040 frame of 16 bits: $frame"
}

# Under a simulated camera of another pair the build finds no camera and
# says which pair it looks for, and zancam doctor shows that device as a
# candidate with the command that builds for it.
other_pair_unseen() {  # ZANSIM ZANCAM
  local out status=0 missing="no USB device $usb_id is attached"
  out=$("$1" --usb-id "$other_id" -- "$2" list 2>&1) || status=$?
  [ $status -eq 1 ] && [[ $out == *"no camera found: $missing"* ]] ||
    fail "zancam list with a camera $other_id: status $status, '$out'"
  status=0
  out=$("$1" --usb-id "$other_id" -- "$2" doctor 2>&1) || status=$?
  [ $status -eq 1 ] && [[ $out == *"problem: $missing"* ]] &&
    [[ $out == *"candidate: $other_id at 1-1 "* ]] &&
    [[ $out == *"scripts/build-debs.sh --usb-id $other_id for the packages"* ]] ||
    fail "zancam doctor with a camera $other_id: status $status, '$out'"
  if has_package python3-zansdk; then
    out=$("$1" --usb-id "$other_id" -- /usr/bin/python3 -c '
import zansdk
try:
    zansdk.open()
except zansdk.Error as error:
    print(error.code == zansdk.ZAN_ERROR_NOT_FOUND, error)' 2>&1) || true
    [[ $out == "True "*"$missing"* ]] ||
      fail "Python's zansdk.open() with a camera $other_id: '$out'"
  fi
}

# The driver, under zansim, defines its device for a client: the device that
# the driver list of KStars names.
driver_answers() {  # ZANSIM DRIVER DRIVER_XML
  local device line found=0 ours=0
  device=$(/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as t
driver = t.parse(sys.argv[1]).find(".//driver")
print(driver.get("name") if driver is not None and driver.text.strip() == "indi_zan_ccd" else "")' "$3") ||
    true
  [ -n "$device" ] || { fail "$3 does not list indi_zan_ccd"; return; }
  coproc DRIVER { exec timeout 60 "$1" -- "$2" 2>"$work/indi.err"; }
  echo '<getProperties version="1.7"/>' >&"${DRIVER[1]}"
  while IFS= read -r -t 30 line <&"${DRIVER[0]}"; do
    case $line in
      '<def'* | '<set'* | '<del'* | '<message'*) ours=0 ;;
      *"device='$device'"*) ours=1 ;;
      *"name='CONNECTION'"*) if [ $ours = 1 ]; then found=1; break; fi ;;
    esac
  done
  [ -z "${DRIVER[1]:-}" ] || exec {DRIVER[1]}>&-
  wait "$DRIVER_PID" 2>/dev/null || true
  [ $found = 1 ] || { cat "$work/indi.err" >&2; fail "indi_zan_ccd did not define the device '$device'"; }
}

# The Python module, from the packaged files, takes a picture.
python_takes_picture() {  # ZANSIM SITE_DIR
  local out
  out=$(cd "$work" && "$1" --time-scale 100 -- /usr/bin/python3 -c '
import zansdk
with zansdk.open() as camera:
    image = camera.expose(1.0)
print(zansdk.__file__, zansdk.usb_id, image.shape, image.dtype, int(image.max()) > 0)' 2>&1) ||
    { fail "python3 -c 'import zansdk ...' under zansim: $out"; return; }
  [ "$out" = "$2/zansdk/__init__.py $usb_id (1040, 1392) uint16 True" ] ||
    fail "the packaged Python module gave '$out'"
}

# The service: its unit's command, as an unprivileged user in the group
# plugdev (as systemd's DynamicUser= and SupplementaryGroups= run it), under
# zansim. It must listen on loopback only and answer. The HTTP port is left
# to the system, so that the check cannot collide with a server already
# running.
service_answers() {  # ZANSIM UNIT ROOT (/ when installed)
  local unit=$2 root=${3%/} command log=$work/zanalpaca.log line port dport
  for want in 'DynamicUser=yes' 'SupplementaryGroups=plugdev' \
    'ExecStart=/usr/bin/zanalpaca --config /etc/zanalpaca/zanalpaca.conf'; do
    grep -qx -- "$want" "$unit" || fail "zanalpaca.service lacks '$want'"
  done
  # The unprivileged user reads the unpacked files too.
  chmod 755 "$work"
  command=$(sed -n 's/^ExecStart=//p' "$unit")
  command=${command//\/usr\/bin\//$root/usr/bin/}
  command=${command//\/etc\//$root/etc/}
  dport=$(/usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])')
  # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
  setsid "$1" --time-scale 100 -- setpriv --reuid=nobody --regid=nogroup --groups=plugdev \
    --inh-caps=-all --bounding-set=-all -- $command --port 0 --discovery-port "$dport" \
    >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 300); do
    line=$(grep -m1 'listening on' "$log" || true)
    [ -z "$line" ] && kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\), \[::1\]:\1;.*/\1/p' <<<"$line")
  if [ -z "$port" ]; then
    cat "$log" >&2
    fail "the service did not listen on loopback alone: '$line'"
  elif ! /usr/bin/python3 - "$port" "$pid" <<'PY'; then
import grp, json, os, pwd, sys, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}"
with urllib.request.urlopen(base + "/management/apiversions") as r:
    assert json.load(r)["Value"] == [1]
with urllib.request.urlopen(base + "/setup") as r:
    assert b"zanalpaca" in r.read()
# The server, zansim's child: nobody, in plugdev.
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    except OSError:
        continue
    if status["PPid"].strip() == sys.argv[2] and status["Name"].strip() == "zanalpaca":
        assert int(status["Uid"].split()[0]) == pwd.getpwnam("nobody").pw_uid, status["Uid"]
        assert str(grp.getgrnam("plugdev").gr_gid) in status["Groups"].split(), status["Groups"]
        break
else:
    raise AssertionError("no zanalpaca process under zansim")
PY
    fail "the service does not answer as nobody in plugdev on loopback"
  fi
  kill -TERM -$pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
}

ours_installed=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ]; then
    ours_installed+=("$p")
  fi
done
if [ "${ZANSDK_TEST_INSTALL_DEBS:-0}" = 1 ] && [ ${#ours_installed[@]} -eq 0 ]; then
  files=()
  for p in "${packages[@]}"; do files+=("$(deb "$p")"); done
  installed=("${packages[@]}")
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${files[@]}" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "apt-get install ${files[*]}"; exit 1; }
  [ "$(command -v zancam)" = /usr/bin/zancam ] && [ "$(command -v zansim)" = /usr/bin/zansim ] ||
    fail "zancam and zansim are not the installed ones"
  ldd /usr/bin/zancam | grep -E "=> (/usr)?/lib/$multiarch/libzansdk\.so\.0 " >/dev/null ||
    fail "installed zancam does not load the installed library"
  take_picture /usr/bin
  other_pair_unseen /usr/bin/zansim /usr/bin/zancam
  version_names_pair /usr/bin/zancam
  rule_matches_simulated_camera /usr/bin/zansim
  message=$(zansim --cameras 0 --unopenable -- zancam list 2>&1 || true)
  [[ $message == *"The udev rule "*"/lib/udev/rules.d/70-zansdk.rules is installed"* ]] ||
    fail "permission message does not name the installed rule: $message"
  consumer_checks / /usr/bin/zansim
  if has_package indi-zansdk; then
    [ "$(command -v indi_zan_ccd)" = /usr/bin/indi_zan_ccd ] || fail "indi_zan_ccd is not on PATH"
    driver_answers /usr/bin/zansim /usr/bin/indi_zan_ccd /usr/share/indi/indi_zan_ccd.xml
  fi
  if has_package python3-zansdk; then
    python_takes_picture /usr/bin/zansim /usr/lib/python3/dist-packages
  fi
  if has_package zansdk-alpaca; then
    [ -L /etc/systemd/system/multi-user.target.wants/zanalpaca.service ] ||
      fail "the service zanalpaca is not enabled"
    systemd-analyze verify --man=no /lib/systemd/system/zanalpaca.service ||
      fail "systemd-analyze verify zanalpaca.service"
    service_answers /usr/bin/zansim /lib/systemd/system/zanalpaca.service /
  fi
  echo "Debian packages installed and used: ${packages[*]}"
else
  if [ ${#ours_installed[@]} -gt 0 ]; then
    echo "Not installing the packages: ${ours_installed[*]} installed already; using them unpacked."
  fi
  lib=$root/usr/lib/$multiarch
  LD_LIBRARY_PATH=$lib ldd "$root/usr/bin/zancam" | grep "=> $lib/libzansdk.so.0 " >/dev/null ||
    fail "packaged zancam does not load the packaged library"
  LD_LIBRARY_PATH=$lib take_picture "$root/usr/bin"
  LD_LIBRARY_PATH=$lib PYTHONPATH=$root/usr/lib/python3/dist-packages \
    other_pair_unseen "$root/usr/bin/zansim" "$root/usr/bin/zancam"
  LD_LIBRARY_PATH=$lib version_names_pair "$root/usr/bin/zancam"
  LD_LIBRARY_PATH=$lib rule_matches_simulated_camera "$root/usr/bin/zansim"
  # zansdk.pc and the CMake package find their prefix from where they lie.
  LD_LIBRARY_PATH=$lib consumer_checks "$root" "$root/usr/bin/zansim"
  if has_package indi-zansdk; then
    LD_LIBRARY_PATH=$lib driver_answers "$root/usr/bin/zansim" "$root/usr/bin/indi_zan_ccd" \
      "$root/usr/share/indi/indi_zan_ccd.xml"
  fi
  if has_package python3-zansdk; then
    LD_LIBRARY_PATH=$lib PYTHONPATH=$root/usr/lib/python3/dist-packages \
      python_takes_picture "$root/usr/bin/zansim" "$root/usr/lib/python3/dist-packages"
  fi
  if has_package zansdk-alpaca; then
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/lib/systemd/system/zanalpaca.service" \
      >"$work/zanalpaca.service"
    systemd-analyze verify --man=no "$work/zanalpaca.service" || fail "systemd-analyze verify zanalpaca.service"
    LD_LIBRARY_PATH=$lib service_answers "$root/usr/bin/zansim" "$root/lib/systemd/system/zanalpaca.service" "$root"
  fi
fi

[ $failed -eq 0 ] && echo "Debian packages OK"
exit $failed
