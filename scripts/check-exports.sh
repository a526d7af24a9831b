#!/bin/sh
# Refuses a shared library whose dynamic symbol table leaks what its export list does not name:
# GNU-unique symbols (they keep a library loaded after dlclose), standard-library template
# instances, and weak symbols other than the typeinfo and vtables of its exported classes.
#
# usage: scripts/check-exports.sh <library.so>...
set -u
status=0
for library in "$@"; do
    if ! symbols=$(nm -D --defined-only "$library"); then
        echo "$library: cannot read its symbols" >&2
        status=1
        continue
    fi
    leaks=$(printf '%s\n' "$symbols" | c++filt | awk '
        NF < 3 { next }
        {
            type = $2
            name = $0
            sub(/^[^ ]* [^ ]* /, "", name)
            if (type == "u") { print "unique: " name; next }
            head = name
            sub(/\(.*/, "", head) # the name and its return type, without the parameters
            if (head ~ /(^| )(std|__gnu_cxx)::/) { print "standard library: " name; next }
            if (type ~ /^[VvWw]$/ && name !~ /^(typeinfo for|typeinfo name for|vtable for|VTT for) /)
                print "weak: " name
        }')
    count=$(printf '%s\n' "$symbols" | grep -c .)
    if [ -n "$leaks" ]; then
        echo "$library: exports what its list does not name:" >&2
        printf '%s\n' "$leaks" | sed 's/^/  /' >&2
        status=1
    else
        echo "$library: $count symbols, no leaks"
    fi
done
exit $status
