#!/bin/sh
# check-faces.sh <compiler> <probe> <work folder> <include folder>...
#
# Passes when the compiler's preprocessor refuses the probe with the include folders a user of the
# library gets, and takes it once an empty header stands at the path of the internal one it
# includes: what failed was finding that header, whatever words the compiler chose to say so.
# Preprocessing is where an include fails, and it is all either run needs.
set -u
compiler=$1 probe=$2 work=$3
shift 3
includes=
for folder in "$@"; do
    includes="$includes -I$folder"
done
internal=ZERB/connection/Connection.h
mkdir -p "$work/stand-in/${internal%/*}"
: > "$work/stand-in/$internal"

# Both runs at once.
$compiler -std=c++17 -E -o "$work/face.i" $includes "$probe" 2> "$work/face.err" &
face=$!
$compiler -std=c++17 -E -o "$work/stand-in.i" $includes "-I$work/stand-in" "$probe" 2> "$work/stand-in.err" &
standIn=$!
wait $face; faceStatus=$?
wait $standIn; standInStatus=$?

if [ $faceStatus -eq 0 ]; then
    echo "$internal is visible through the library's face: the probe was taken" >&2
    exit 1
fi
if [ $standInStatus -ne 0 ]; then
    echo "the probe is refused for more than the internal include:" >&2
    cat "$work/stand-in.err" >&2
    exit 1
fi
echo "refused for the internal include alone:"
cat "$work/face.err"
