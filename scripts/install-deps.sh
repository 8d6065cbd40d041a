#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages of the lists named (build, package, test: see
# scripts/packages.txt; all three when none is named) that are missing. It
# says which first; apt-get then shows how many packages that makes with
# their dependencies and how much space they take, and asks before it goes on
# when it runs on a terminal. Uses sudo when not run as root.
#
# Usage: scripts/install-deps.sh [build] [package] [test]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=(build package test)
for list in "${lists[@]}"; do
  grep -qx "## $list" "$here/packages.txt" || {
    echo "install-deps.sh: no list '$list' in $here/packages.txt" >&2
    exit 2
  }
done
mapfile -t wanted < <(awk -v lists=" ${lists[*]} " '
  /^## / { take = index(lists, " " $2 " ") > 0; next }
  /^[[:space:]]*(#|$)/ { next }
  take { print $1 }' "$here/packages.txt")

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: these Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root (su -c 'apt-get install ...'), or run this script as root." >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "Installing ${#missing[@]} Debian packages for ${lists[*]} (apt-get adds what they depend on): ${missing[*]}"
"${as_root[@]}" apt-get update
# On a terminal apt-get shows its summary and asks; elsewhere it only shows it.
yes=(-y)
[ -t 0 ] && [ -t 1 ] && yes=()
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install "${yes[@]}" \
  --no-install-recommends "${missing[@]}"
