#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Format and lint, as CI keeps them: clang-format over the tracked C and C++
# files, a type check of the Python package, a lint (flake8, pyflakes's checks) over the
# Python code, and shellcheck over the scripts. Fails on the first finding
# of each kind and lists them all.
#
# Usage: scripts/check-style.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
status=0

mapfile -d '' c_files < <(git ls-files -z -- '*.c' '*.cpp' '*.h' '*.hpp')
if ! clang-format --dry-run --Werror "${c_files[@]}"; then
  echo "check-style: run clang-format -i on the files above" >&2
  status=1
fi

mapfile -d '' python_files < <(git ls-files -z -- 'python/*.py' 'tests/*.py' 'bench/*.py')
# pyflakes's checks (names, imports, unused values) and syntax errors; the
# layout is left to the authors.
if ! flake8 --select=F,E9 "${python_files[@]}"; then
  echo "check-style: flake8 findings above" >&2
  status=1
fi
if ! (cd python && mypy --no-error-summary zansdk); then
  echo "check-style: mypy findings above" >&2
  status=1
fi

mapfile -d '' shell_files < <(git ls-files -z -- 'scripts/*.sh' '.ci/run')
if ! shellcheck "${shell_files[@]}"; then
  echo "check-style: shellcheck findings above" >&2
  status=1
fi
exit $status
