#!/usr/bin/env bash
# Checks, without changing anything, that every C++ file of the repository
# is laid out as .clang-format says. Lists the files that differ and fails
# when there is one. To fix a file: clang-format -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format}
bad=()
while IFS= read -r -d '' f; do
  "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp' ':!:*/generated/*')
if [ ${#bad[@]} -gt 0 ]; then
  printf 'format-check: %d file(s) differ from .clang-format:\n' "${#bad[@]}" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format-check: all files follow .clang-format"
