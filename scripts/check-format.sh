#!/usr/bin/env bash
# Checks that every C++ file git tracks is laid out as .clang-format says; build folders and other
# untracked files never count. Lists the files that are not, with the lines clang-format would
# change, and fails. With --fix, formats them in place instead.
#   scripts/check-format.sh [--fix]
# CLANG_FORMAT (default: clang-format-14, else clang-format) names the formatter; it must be
# version 14, the one .clang-format is written for: another version lays some lines out otherwise.
# JOBS (default: the number of cores) sets how many files are formatted at once.
# Exit status: 0 all formatted (or fixed), 1 some file is not, 2 the check cannot run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
# The diff lines printed at most; the file list and the counts are always whole.
diff_lines_shown=400

fix=false
case "${1:-}" in
  --fix) fix=true ;;
  "") ;;
  *) echo "usage: scripts/check-format.sh [--fix]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-}
if [ -z "$clang_format" ]; then
  clang_format=$(command -v clang-format-14 || command -v clang-format || true)
fi
if [ -z "$clang_format" ] || ! version=$("$clang_format" --version 2>/dev/null); then
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
if ! [[ $version =~ version\ 14\. ]]; then
  echo "check-format: $clang_format is not clang-format 14 ($version); set CLANG_FORMAT to a clang-format 14" >&2
  exit 2
fi

cd "$root"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: $root is not a git checkout; the files to check are the ones git tracks" >&2
  exit 2
fi

list_sources() {
  git ls-files -z -- '*.h' '*.hpp' '*.cpp' '*.cc'
}

if [ "$fix" = true ]; then
  list_sources | xargs -0 -r -P"$jobs" -n 32 "$clang_format" -i --style=file
  exit 0
fi

# One pass over the whole tree in few processes finds the files that differ (a formatter started
# per file costs more than the formatting); only those are formatted again for their diffs, each
# kept in a folder of its own (named after the path, "/" written as "%").
mapfile -t unformatted < <(list_sources |
  xargs -0 -r -P"$jobs" -n 128 sh -c \
    '"$0" --style=file --dry-run --ferror-limit=1 "$@" 2>&1 | grep --line-buffered -o "^.*:[0-9]*:[0-9]*: warning: code should be clang-formatted"' \
    "$clang_format" |
  sed 's/:[0-9]*:[0-9]*: warning: code should be clang-formatted$//' | LC_ALL=C sort -u)
diffs=$(mktemp -d)
trap 'rm -rf "$diffs"' EXIT
for f in "${unformatted[@]}"; do
  "$clang_format" --style=file "$f" | diff -u --label "a/$f" --label "b/$f" "$f" - >"$diffs/$(printf "%s" "$f" | tr / %)" || true
done

mapfile -t names < <(cd "$diffs" && ls | LC_ALL=C sort)
if [ ${#names[@]} -eq 0 ]; then
  echo "check-format: all $(list_sources | tr -cd '\0' | wc -c) C++ files are formatted"
  exit 0
fi

cd "$diffs"
echo "check-format: these files are not formatted (lines clang-format would add and remove):"
awk 'function flush() { if (file != "") { printf "  %s  (+%d -%d)\n", file, a, r; n++; added += a; removed += r } }
     FNR == 1 { flush(); file = FILENAME; gsub("%", "/", file); a = 0; r = 0 }
     FNR > 2 && /^\+/ { a++ }
     FNR > 2 && /^-/ { r++ }
     END { flush(); printf "check-format: %d files, +%d -%d lines. The changes:\n", n, added, removed }' "${names[@]}"
cat "${names[@]}" | sed -n "1,${diff_lines_shown}p"
total=$(cat "${names[@]}" | wc -l)
if [ "$total" -gt "$diff_lines_shown" ]; then
  echo "... $((total - diff_lines_shown)) more diff lines."
fi
echo "check-format: run scripts/check-format.sh --fix to format them (git diff then shows every change)."
exit 1
