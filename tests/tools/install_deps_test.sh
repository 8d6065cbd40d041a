#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, id and
# sudo on PATH, on a machine where nothing is installed: each list asks
# apt-get for its own packages; no list asks for all that .ci/run installs;
# the list first-run.sh uses leaves out the test and packaging tools; not
# root and without sudo, it names the packages instead of installing.
#
# Usage: install_deps_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zansdk-install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
[ "$1" = install ] || exit 0
shift
for a in "$@"; do case $a in -*) ;; *) echo "$a" ;; esac; done | sort >"$APT_LOG"
EOF
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo "${FAKE_UID:-0}"
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
echo sudo >>"$SUDO_LOG"
exec "$@"
EOF
chmod +x "$work/bin"/*
all_path=$work/bin:$PATH
no_sudo=$work/nosudo
mkdir "$no_sudo"
for tool in bash env awk grep sed sort mktemp cat dirname; do ln -s "$(command -v "$tool")" "$no_sudo/$tool"; done
for tool in dpkg-query apt-get id; do ln -s "$work/bin/$tool" "$no_sudo/$tool"; done

asked() {  # PATH LISTS...: the packages apt-get was asked to install, sorted
  local path=$1; shift
  rm -f "$work/apt.log"
  PATH=$path APT_LOG=$work/apt.log SUDO_LOG=$work/sudo.log "$src/scripts/install-deps.sh" "$@" \
    </dev/null >"$work/out.log" 2>&1 || return $?
  cat "$work/apt.log"
}
every_line=$(grep -v '^\s*#' "$src/scripts/packages.txt" | sed '/^\s*$/d' | sort)

all=$(asked "$all_path") || fail "install-deps.sh without a list: $(cat "$work/out.log")"
[ "$all" = "$every_line" ] || fail "without a list it asks for '$all', .ci/run for '$every_line'"
joined=$(for list in build package test; do asked "$all_path" "$list"; done | sort)
[ "$joined" = "$every_line" ] || fail "the three lists together are not every line: '$joined'"

build=$(asked "$all_path" build) || fail "install-deps.sh build: $(cat "$work/out.log")"
for needed in build-essential cmake libusb-1.0-0-dev umockdev libcfitsio-dev libpng-dev; do
  grep -x "$needed" <<<"$build" >/dev/null || fail "the list build lacks $needed"
done
for tool in googletest libgtest-dev libbenchmark-dev clang lintian debhelper dh-python fitsverify; do
  if grep -x "$tool" <<<"$build" >/dev/null; then fail "the list build holds $tool"; fi
done
grep -F "Installing $(wc -l <<<"$build") Debian packages for build" "$work/out.log" >/dev/null ||
  fail "install-deps.sh build does not say what it installs first: $(cat "$work/out.log")"
[ ! -e "$work/sudo.log" ] || fail "install-deps.sh used sudo as root"

FAKE_UID=1000 asked "$all_path" build >/dev/null || fail "as a user with sudo: $(cat "$work/out.log")"
[ -s "$work/sudo.log" ] || fail "install-deps.sh did not use sudo as a user"
status=0
FAKE_UID=1000 asked "$no_sudo" build >/dev/null || status=$?
[ $status = 1 ] && grep -F "as root" "$work/out.log" >/dev/null && grep -F cmake "$work/out.log" >/dev/null ||
  fail "as a user without sudo: status $status, $(cat "$work/out.log")"
[ ! -e "$work/apt.log" ] || fail "as a user without sudo it ran apt-get install"

status=0
asked "$all_path" nonsense >/dev/null || status=$?
[ $status = 2 ] || fail "an unknown list: status $status"

[ $failed -eq 0 ] && echo "install-deps.sh installs the lists named"
exit $failed
