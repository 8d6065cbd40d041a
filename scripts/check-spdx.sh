#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every tracked source file names its licence in its first two lines (the
# second after a shebang or an XML declaration):
#   // SPDX-License-Identifier: MIT   or   # SPDX-License-Identifier: MIT
# Source files: C and C++, CMake, shell, Python, the templates of those and of
# the pkg-config file, udev rule and linker script, manual pages, and any
# file that starts with a shebang. Lists the files that lack the line and
# fails; with --warn it only lists them.
#
# Usage: scripts/check-spdx.sh [--warn]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
warn=0
[ "${1:-}" = --warn ] && warn=1

is_source() {
  case ${1##*/} in
    CMakeLists.txt | rules) return 0 ;;
  esac
  case ${1%.in} in
    *.c | *.cc | *.cpp | *.h | *.hpp | *.cmake | *.sh | *.py | *.toml | *.pc | *.rules | *.map | \
      *.[1-8]) return 0 ;;
  esac
  [ "$(head -c 2 "$top/$1" 2>/dev/null | tr -d '\0')" = '#!' ]
}

missing=()
while IFS= read -r -d '' file; do
  if [ ! -f "$top/$file" ] || [ -L "$top/$file" ]; then continue; fi
  is_source "$file" || continue
  head -n 2 "$top/$file" | grep 'SPDX-License-Identifier: MIT' >/dev/null || missing+=("$file")
done < <(git -C "$top" ls-files -z)

[ ${#missing[@]} -eq 0 ] && exit 0
echo "Source files without the line 'SPDX-License-Identifier: MIT' at the top:" >&2
printf '  %s\n' "${missing[@]}" >&2
[ $warn -eq 1 ] && exit 0
exit 1
