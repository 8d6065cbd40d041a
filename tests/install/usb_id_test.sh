#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The camera's USB identifiers, given to CMake on the command line or in the
# environment (ZAN_USB_ID=vvvv:pppp), reach every generated file that names
# them: the library's header, the udev rule and the postinst that applies it,
# the AppStream modalias and the INDI driver's XML. Each case configures a
# build folder of its own (configure only: the files are made there).
#
# Usage: usb_id_test.sh SOURCE_DIR WITH_INDI(ON|OFF)
set -euo pipefail
src=$1 with_indi=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zansdk-usb-id.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

n=0
configure() {  # ZAN_USB_ID-or-empty CMAKE-ARGS...: the build folder in $dir, the output in $log
  local env_id=$1; shift
  n=$((n + 1)) dir=$work/$n log=$work/$n.log
  local env=(env -u ZAN_USB_ID)
  [ -z "$env_id" ] || env+=("ZAN_USB_ID=$env_id")
  "${env[@]}" cmake -S "$src" -B "$dir" -DZANSDK_BUILD_SIM=OFF -DZANSDK_BUILD_TOOLS=OFF \
    -DZANSDK_BUILD_TESTS=OFF -DZANSDK_BUILD_BENCH=OFF -DZANSDK_BUILD_INDI="$with_indi" "$@" \
    >"$log" 2>&1
}

expect_pair() {  # CASE VENDOR PRODUCT (lower-case hex): every generated file names this pair
  local what=$1 v=$2 p=$3 V P rule
  V=$(tr a-f A-F <<<"$v") P=$(tr a-f A-F <<<"$p")
  grep -x "#define ZAN_USB_VENDOR_ID 0x$v" "$dir/ZanSDK/zansdk_config.h" >/dev/null &&
    grep -x "#define ZAN_USB_PRODUCT_ID 0x$p" "$dir/ZanSDK/zansdk_config.h" >/dev/null ||
    fail "$what: zansdk_config.h: $(grep 'ZAN_USB_' "$dir/ZanSDK/zansdk_config.h" | tr '\n' ' ')"
  rule=$(grep -v '^#' "$dir/packaging/udev/70-zansdk.rules" | sed '/^\s*$/d')
  [ "$rule" = "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"$v\", ATTR{idProduct}==\"$p\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"" ] ||
    fail "$what: udev rule '$rule'"
  grep -F -- "--attr-match=idVendor=$v --attr-match=idProduct=$p" "$dir/packaging/udev/postinst" \
    >/dev/null || fail "$what: postinst does not trigger $v:$p"
  [ "$(sed -n 's|.*<modalias>\(.*\)</modalias>.*|\1|p' \
        "$dir/packaging/udev/org.libzansdk.libzansdk.metainfo.xml")" = "usb:v${V}p${P}d*" ] ||
    fail "$what: AppStream modalias $(grep modalias "$dir"/packaging/udev/*.metainfo.xml)"
  if [ "$with_indi" = ON ]; then
    grep -F "USB ID $v:$p " "$dir/indi/indi_zan_ccd.xml" >/dev/null ||
      fail "$what: indi_zan_ccd.xml does not name $v:$p"
    /usr/bin/python3 -c 'import sys, xml.etree.ElementTree as t; t.parse(sys.argv[1])' \
      "$dir/indi/indi_zan_ccd.xml" || fail "$what: indi_zan_ccd.xml is not well-formed"
  fi
}
test_pair_note() {  # CASE yes|no: whether the rule says it is for the test pair
  local has=no
  if grep '^# 1209:0001 is a pair reserved for testing' "$dir/packaging/udev/70-zansdk.rules" \
    >/dev/null; then has=yes; fi
  [ $has = "$2" ] || fail "$1: the rule's note on the test pair: $has, want $2"
}

configured() {  # CASE ZAN_USB_ID-or-empty CMAKE-ARGS...: configure, or say why not
  local what=$1; shift
  configure "$@" && return 0
  cat "$log" >&2; fail "$what: configure failed"; return 1
}
not_used_said() {  # CASE
  grep 'ZAN_USB_ID=0abc:0def is not used' "$log" >/dev/null ||
    fail "$1: no word that ZAN_USB_ID is not used"
}

if configured default ""; then
  expect_pair default 1209 0001; test_pair_note default yes
fi
if configured -D "" -DZAN_USB_VENDOR_ID=12AB -DZAN_USB_PRODUCT_ID=0x34cd; then
  expect_pair -D 12ab 34cd; test_pair_note -D no
fi
if configured ZAN_USB_ID 12AB:34cd; then
  expect_pair ZAN_USB_ID 12ab 34cd; test_pair_note ZAN_USB_ID no
  # The folder keeps its pair: a later ZAN_USB_ID is named as not used.
  if env ZAN_USB_ID=0abc:0def cmake "$dir" >"$log" 2>&1; then
    expect_pair "ZAN_USB_ID, folder configured" 12ab 34cd
    not_used_said "ZAN_USB_ID, folder configured"
  else
    cat "$log" >&2; fail "configuring again with ZAN_USB_ID failed"
  fi
fi
if configured "-D and ZAN_USB_ID" 0abc:0def -DZAN_USB_VENDOR_ID=12ab -DZAN_USB_PRODUCT_ID=34cd; then
  expect_pair "-D and ZAN_USB_ID" 12ab 34cd; not_used_said "-D and ZAN_USB_ID"
fi
# Not a pair: refused before anything is made.
for bad in 12ab 12ab:34c 12ab-34cd 0x12ab:0x34cd 12ab:34cg; do
  if configure "$bad"; then
    fail "ZAN_USB_ID=$bad was accepted"
  elif ! grep "ZAN_USB_ID must be the camera's USB identifiers" "$log" >/dev/null; then
    cat "$log" >&2; fail "ZAN_USB_ID=$bad: configure failed without saying why"
  fi
done

[ $failed -eq 0 ] && echo "USB identifiers reach every generated file"
exit $failed
