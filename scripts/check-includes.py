#!/usr/bin/env python3
"""Refuses an include, from outside a library, of the headers generated from its interface files.

The compiler keeps each library's internals to itself (include/ is a library's face, src/ a private
include folder); this check covers only what it cannot see. Code generated from an interface file
(<library>/idl/<Name>.zidl, namespace <ns>) lies in the build tree, in <ns>/<Name>*.h, and a target
that compiles it adds the whole generated folder; a program that generated the same file again
would include the library's dispatch tables and records unseen. So an include of a header generated
from a library's interface file must come from inside that library's folder, unless the library
gives the interface as its face (named on the command line). Tests' own interface files
(tests/idl/) belong to no library; fuzz targets may include anything (they link static copies of
the libraries to reach what the shared libraries keep hidden).

usage: check-includes.py <source root> [<face interface file>...]
       check-includes.py --self-test
"""

import os
import re
import sys
import tempfile

WHITE_BOX_FOLDERS = ('fuzz',)

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
NAMESPACE = re.compile(r'^\s*namespace\s+([A-Za-z_0-9]+)\s*;', re.MULTILINE)
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.c')


def skipped(folder, name, root):
    # Build trees (build* at the top, or any folder CMake configured) and hidden folders (.git).
    return (name.startswith('.') or (folder == root and name.startswith('build'))
            or os.path.exists(os.path.join(folder, name, 'CMakeCache.txt')))


def walk(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not skipped(folder, d, root))
        yield folder, files


def interfaces(root, faces):
    """(generated header prefix, library folder) for every library interface file not a face."""
    found = []
    for folder, files in walk(root):
        if os.path.basename(folder) != 'idl' or os.path.basename(os.path.dirname(folder)) == 'tests':
            continue
        for name in sorted(files):
            path = os.path.realpath(os.path.join(folder, name))
            if not name.endswith('.zidl') or path in faces:
                continue
            with open(path, errors='replace') as idl:
                match = NAMESPACE.search(idl.read())
            if match:
                found.append(('%s/%s' % (match.group(1), name[:-len('.zidl')]), os.path.dirname(folder)))
    return found


def check(root, faces):
    faults = []
    internal = interfaces(root, faces)
    white_box = [os.path.join(root, folder) + os.sep for folder in WHITE_BOX_FOLDERS]
    for folder, files in walk(root):
        for name in sorted(files):
            path = os.path.join(folder, name)
            if not name.endswith(SOURCE_SUFFIXES) or any(path.startswith(w) for w in white_box):
                continue
            with open(path, errors='replace') as source:
                text = source.read()
            for match in INCLUDE.finditer(text):
                included = match.group(1)
                for prefix, library in internal:
                    stem = included[:-2] if included.endswith('.h') else None
                    if stem and stem.startswith(prefix) and re.fullmatch(r'[A-Za-z]*', stem[len(prefix):]) \
                            and not path.startswith(library + os.sep):
                        line = text.count('\n', 0, match.start()) + 1
                        faults.append('%s:%d: includes "%s", generated inside %s' % (
                            os.path.relpath(path, root), line, included, os.path.relpath(library, root)))
    return faults


def self_test():
    with tempfile.TemporaryDirectory() as tree:
        tree = os.path.realpath(tree)

        def write(path, text=''):
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)

        write('a/idl/Store.zidl', 'namespace inner;\n')
        write('a/idl/Face.zidl', 'namespace api;\n')
        write('a/tests/idl/Echo.zidl', 'namespace test;\n')
        write('a/src/A.cpp', '#include "inner/StoreSkel.h"\n')
        write('b/src/B.cpp', '#include "inner/Store.h"\n#include "api/FaceStub.h"\n#include "test/EchoSkel.h"\n'
                             '#include "inner/StoreRoom.h"\n#include "inner/Storeroom/X.h"\n')
        write('b/tests/T.cpp', '#include <inner/StoreRec.h>\n')
        write('fuzz/F.cpp', '#include "inner/StoreSkel.h"\n')
        write('build/x.cpp', '#include "inner/StoreSkel.h"\n')
        faults = check(tree, {os.path.join(tree, 'a/idl/Face.zidl')})
        expected = [
            'b/src/B.cpp:1: includes "inner/Store.h", generated inside a',
            'b/src/B.cpp:4: includes "inner/StoreRoom.h", generated inside a',
            'b/tests/T.cpp:1: includes "inner/StoreRec.h", generated inside a',
        ]
        if faults != expected:
            print('self-test failed; found:\n  ' + '\n  '.join(faults))
            return 1
    print('self-test passed')
    return 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-2].strip(), file=sys.stderr)
        return 2
    root = os.path.realpath(argv[1])
    faults = check(root, {os.path.realpath(face) for face in argv[2:]})
    for fault in faults:
        print(fault, file=sys.stderr)
    print('%d includes of generated internals from outside their library' % len(faults))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
