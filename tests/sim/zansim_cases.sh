#!/bin/sh
# SPDX-License-Identifier: MIT
# Cases for the zansim launcher:
#   zansim_cases.sh ZANSIM TAKE_IMAGE CASE FORK_HOLD_LIBRARY USB_PROBE
# Each runs zansim as a user would and checks its status and output.
# ZANSIM_TEST_VERSION and ZANSIM_TEST_IDS (VVVV:PPPP) are the build's version
# and the identifiers it looks for.
set -u
zansim=$1
take_image=$2
case_name=$3
fork_hold=$4
probe=$5
out=$(mktemp)
marker=$out.marker
trap 'rm -f "$out" "$marker"' EXIT

fail() {
  echo "FAIL ($case_name): $*" >&2
  cat "$out" >&2
  exit 1
}

# run EXPECTED_STATUS COMMAND...: runs it with output into $out.
run() {
  expected=$1
  shift
  "$@" >"$out" 2>&1
  status=$?
  [ "$status" -eq "$expected" ] || fail "exit status $status, expected $expected: $*"
}

expect_output() {
  grep -q -- "$1" "$out" || fail "no '$1' in the output"
}

case $case_name in
  takes_an_image)
    run 0 "$zansim" -t 1000 -- "$take_image" 100
    expect_output "1392 x 1040 image"
    ;;
  sensor_size_and_seed)
    run 0 "$zansim" --sensor 4096x4096 --seed 9 -t 1000 -- "$take_image" 10
    expect_output "4096 x 4096 image"
    ;;
  no_camera_among_foreign_devices)
    run 1 "$zansim" --cameras 0 --foreign 3 -- "$take_image"
    expect_output "no camera found"
    ;;
  exit_status_of_the_program)
    run 7 "$zansim" -- sh -c 'exit 7'
    ;;
  death_by_signal_is_128_plus_signal)
    run 143 "$zansim" -- sh -c 'kill -TERM $$'
    ;;
  forwards_a_signal_sent_to_zansim)
    # The child signals zansim, its parent; zansim passes it on. The second
    # run holds zansim inside fork() until the signal has been sent, so it
    # arrives before zansim has the child's pid, every time.
    program='trap "kill \$! 2>/dev/null; exit 3" TERM; sleep 20 >/dev/null 2>&1 & kill -TERM $PPID; touch "$1"; wait'
    run 3 "$zansim" -- sh -c "$program" sh "$marker"
    rm -f "$marker"
    run 3 env ZANSIM_FORK_HOLD_UNTIL="$marker" LD_PRELOAD="$fork_hold${LD_PRELOAD:+:$LD_PRELOAD}" \
      "$zansim" -- sh -c "$program" sh "$marker"
    ;;
  a_never_answering_camera_ends_on_a_signal)
    # zanOpen waits forever; timeout's TERM reaches the program through zansim.
    run 124 timeout -k 10 -s TERM 1 "$zansim" --silent -- "$take_image"
    ;;
  unplug_after_transfers)
    run 1 "$zansim" --unplug-after 3 -t 1000 -- "$take_image" 10
    expect_output "cannot"
    ;;
  keep_zlp)
    # The camera is device 2 of bus 1. By default the command after a
    # readout of whole packets drops its zero-length end; kept, the query's
    # read takes it.
    run 0 "$zansim" -t 1000 -- "$probe" 2 zlp
    expect_output "query read 2 bytes"
    run 0 "$zansim" -t 1000 --keep-zlp -- "$probe" 2 zlp
    expect_output "query read 0 bytes"
    ;;
  usb_id)
    # By default the cameras carry the build's pair; --usb-id gives any
    # other, which a library built for the usual pair does not open.
    run 0 "$zansim" -- lsusb -d "$ZANSIM_TEST_IDS"
    expect_output "ID $ZANSIM_TEST_IDS libzansdk"
    run 0 "$zansim" --usb-id 1234:abcd -- lsusb -d 1234:abcd
    expect_output "ID 1234:abcd libzansdk"
    run 0 "$zansim" --usb-id 1234:abcd -- "$probe" 2 query
    expect_output "model 0x0059"
    run 1 "$zansim" --usb-id 1234:abcd -- "$take_image"
    expect_output "no camera found"
    # A camera plugged in again by signal keeps the pair.
    run 0 "$zansim" --usb-id 1234:abcd -- sh -c '
      # until TEST...: up to 10 s for it to hold.
      until_() { i=0; until "$@"; do [ $i -lt 500 ] || return 1; sleep 0.02; i=$((i + 1)); done; }
      kill -USR1 $PPID
      until_ [ ! -e /sys/bus/usb/devices/1-1 ] || { echo "waited 10 s for the unplug"; exit 1; }
      kill -USR2 $PPID
      # Its sysfs directory shows before the attributes lsusb reads.
      until_ lsusb -d 1234:abcd >/dev/null || { echo "waited 10 s for the replug"; exit 1; }
      lsusb -d 1234:abcd'
    expect_output "Device 003: ID 1234:abcd"
    ;;
  full_speed)
    # The first camera only, at 12 Mbit/s in sysfs and lsusb -t, its port
    # without the high-speed bit, its bulk packets of 64 bytes; it still
    # takes pictures.
    run 0 "$zansim" --cameras 2 --full-speed -- sh -c \
      'cat /sys/bus/usb/devices/1-1/speed /sys/bus/usb/devices/1-2/speed; lsusb -t; lsusb -v -s 1:1; lsusb -v -s 1:2'
    [ "$(head -n 2 "$out" | tr '\n' ' ')" = "12 480 " ] || fail "sysfs speeds"
    expect_output "Port 1: Dev 2, If 0, .* 12M"
    expect_output "Port 2: Dev 3, If 0, .* 480M"
    expect_output "Port 1: 0000.0103 power enable connect"
    expect_output "Port 2: 0000.0503 highspeed power enable connect"
    expect_output "wMaxPacketSize     0x0040  1x 64 bytes"
    run 0 "$zansim" --full-speed -v -t 1000 -- "$take_image" 10
    expect_output "(camera, full speed)"
    expect_output "1392 x 1040 image"
    ;;
  held_by_another_process)
    # zansim-holder, a process of its own, holds the first camera's
    # interface (this testbed's node) for as long as COMMAND runs, and is
    # gone after.
    run 0 "$zansim" --held --cameras 2 -- sh -c '
      "$1" 2 query; "$1" 2 claim; "$1" 3 query
      for process in /proc/[0-9]*; do
        read -r name <"$process/comm" 2>/dev/null && [ "$name" = zansim-holder ] || continue
        for fd in "$process"/fd/*; do
          [ "$(readlink "$fd")" != "$UMOCKDEV_DIR/dev/bus/usb/001/002" ] || echo "held by ${process#/proc/}"
        done
      done' sh "$probe"
    expect_output "error LIBUSB_ERROR_IO"
    expect_output "LIBUSB_ERROR_BUSY"
    expect_output "model 0x0059"
    holder=$(sed -n 's/^held by //p' "$out" | head -n 1)
    [ -n "$holder" ] || fail "no zansim-holder has the node open"
    ! kill -0 "$holder" 2>/dev/null || fail "zansim-holder $holder outlived zansim"
    ;;
  foreign_device)
    # Vendor-specific, like a camera, with the identifiers asked for, and
    # never answering.
    run 0 "$zansim" --cameras 0 --foreign-id 4321:0042 -- sh -c 'lsusb -v -d 4321:0042; "$1" 2 query' \
      sh "$probe"
    expect_output "idVendor           0x4321"
    expect_output "bInterfaceClass       255"
    expect_output "no answer"
    run 0 "$zansim" --cameras 0 --foreign 2 --foreign-id "$ZANSIM_TEST_IDS" -v -- true
    expect_output "1-3 $ZANSIM_TEST_IDS /dev/bus/usb/001/004 (foreign)"
    ;;
  silence_by_signal)
    # SIGRTMIN silences the camera, SIGRTMIN+1 brings it back; and one
    # silent from the start (--silent) comes back the same way.
    run 0 "$zansim" -- "$probe" 2 silence
    expect_output "silent"
    expect_output "answering again: model 0x0059"
    run 0 "$zansim" --silent -- "$probe" 2 revive
    expect_output "answering again: model 0x0059"
    # Silent after the first two answers' 4 bytes, and back the same way.
    run 0 "$zansim" --silent-after-bytes 4 -- "$probe" 2 revive
    expect_output "answering again: model 0x0059"
    ;;
  version)
    run 0 "$zansim" --version
    [ "$(cat "$out")" = "zansim $ZANSIM_TEST_VERSION (cameras with USB ID $ZANSIM_TEST_IDS)" ] ||
      fail "version line"
    ;;
  unopenable_camera_refuses_even_root)
    run 0 "$zansim" --cameras 0 --unopenable -- sh -c \
      'if cat /dev/bus/usb/001/002 2>/dev/null; then exit 1; fi; test -e /dev/bus/usb/001/002'
    run 0 "$zansim" --cameras 1 --unopenable -v -- "$take_image" 10
    expect_output "cannot be opened"
    expect_output "1392 x 1040 image"
    ;;
  environment_of_the_program)
    run 0 env LD_PRELOAD=libumockdev-preload.so.0 "$zansim" -- sh -c \
      'test -d "$UMOCKDEV_DIR" && test "$(echo "$LD_PRELOAD" | tr ":" "\n" | grep -c umockdev-preload)" = 1'
    ;;
  lsusb_shows_the_camera_as_a_real_one)
    # Device 2 of bus 1 is the camera, whatever identifiers the build gave it.
    run 0 "$zansim" -- lsusb -v -s 1:2
    expect_output "iManufacturer           1 libzansdk"
    expect_output "iSerial                 3 ZC-000001"
    expect_output "Device Qualifier (for other device speed)"
    expect_output "Device Status:     0x0000"
    ! grep -q -e "can't get device qualifier" -e "cannot read device status" "$out" ||
      fail "lsusb could not read the camera"
    # The whole bus, root hub included, reads without a complaint.
    run 0 "$zansim" --cameras 2 -- lsusb -v
    expect_output "Port 2: 0000.0503 highspeed power enable connect"
    expect_output "Self Powered"
    ! grep -q -i -e "can't" -e "cannot" -e "error" "$out" || fail "lsusb complained"
    ;;
  usage_and_bad_options)
    run 0 "$zansim" --help
    expect_output "Usage: zansim"
    run 2 "$zansim"
    expect_output "no command given"
    run 2 "$zansim" --cameras 200 -- true
    expect_output "cameras"
    run 2 "$zansim" --time-scale 0 -- true
    expect_output "time-scale"
    run 2 "$zansim" --sensor 4096 -- true
    expect_output "sensor"
    run 2 "$zansim" --bogus -- true
    expect_output "unknown option"
    run 2 "$zansim" --seed
    expect_output "needs a value"
    run 2 "$zansim" --usb-id 12:3456 -- true
    expect_output "usb-id needs VVVV:PPPP"
    run 2 "$zansim" --foreign-id 1234-5678 -- true
    expect_output "foreign-id needs VVVV:PPPP"
    run 2 "$zansim" --cameras 0 --held -- true
    expect_output "need a camera"
    run 2 "$zansim" --silent --silent-after-bytes 10 -- true
    expect_output "exclude each other"
    run 127 "$zansim" -- /nonexistent/program
    expect_output "cannot run"
    ;;
  *)
    fail "no such case"
    ;;
esac
echo "ok ($case_name)"
