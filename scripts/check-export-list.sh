#!/bin/sh
# Refuses a shared library whose defined dynamic symbols are not exactly the names given
# (demangled, with their parameter lists), for a library whose face is a fixed set of entries.
#
# usage: scripts/check-export-list.sh <library.so> <name>...
set -u
library=$1
shift
if ! symbols=$(nm -D --defined-only "$library" | c++filt); then
    echo "$library: cannot read its symbols" >&2
    exit 1
fi
actual=$(printf '%s\n' "$symbols" | sed -E 's/^[^ ]* [^ ]* //' | sort)
expected=$(printf '%s\n' "$@" | sort)
if [ "$actual" != "$expected" ]; then
    echo "$library: exports differ from the expected list" >&2
    printf 'expected:\n%s\nactual:\n%s\n' "$expected" "$actual" >&2
    exit 1
fi
echo "$library: exactly the $# expected symbols"
