#!/usr/bin/env python3
"""Refuses an include, from outside a library, of the headers generated from its interface files,
and an include that runs from a lower folder of a layered source folder up to a higher one.

The compiler keeps each library's internals to itself (include/ is a library's face, src/ a private
include folder); this check covers only what it cannot see. Code generated from an interface file
(<library>/idl/<Name>.zidl, namespace <ns>) lies in the build tree, in <ns>/<Name>*.h, and a target
that compiles it adds the whole generated folder; a program that generated the same file again
would include the library's dispatch tables and records unseen. So an include of a header generated
from a library's interface file must come from inside that library's folder, unless the library
gives the interface as its face (named on the command line). Tests' own interface files
(tests/idl/) belong to no library; fuzz targets may include anything (they link static copies of
the libraries to reach what the shared libraries keep hidden).

The folders of a layered source folder (LAYERS) stand on levels: a file may include a header of its
own folder, of another folder on its level or of a folder below, never one above. Every folder
there that holds sources stands on a level, and every folder the table names exists.

usage: check-includes.py <source root> [<face interface file>...]
       check-includes.py --self-test
"""

import os
import re
import sys
import tempfile

WHITE_BOX_FOLDERS = ('fuzz',)

# The one place the order of invocation/src's folders is given, lowest level first. The packet
# encodings stand on what they share (Encoding), and the library's three subsystems on the
# encodings: started programs (process) at the bottom, needing only the library's face; then the
# connections, which reach dispatch only through the interfaces they declare (IPacketDispatcher,
# IPacketFactory); then the core, which implements those, owns the connection store and the
# process manager and answers through connections.
LAYERS = {
    'invocation/src': (
        ('Json', 'ZERB/exceptions'),
        ('Encoding',),
        ('BinaryEncoding', 'JsonEncoding'),
        ('ZERB/process',),
        ('ZERB/connection',),
        ('ZERB/core',),
    ),
}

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
                        line = text.count('\n', 0, match.start(1)) + 1
                        faults.append('%s:%d: includes "%s", generated inside %s' % (
                            os.path.relpath(path, root), line, included, os.path.relpath(library, root)))
    return faults


def resolve(path, included, quoted, base):
    """The file of base an include names, or None: a quoted name is looked for first beside the
    including file, as the compiler does, then in base (a private include folder)."""
    candidates = [os.path.join(base, included)]
    if quoted:
        candidates.insert(0, os.path.join(os.path.dirname(path), included))
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(candidate):
            return candidate if candidate.startswith(base + os.sep) else None
    return None


def check_layers(root, layers):
    faults = []
    for base_name, levels in sorted(layers.items()):
        base = os.path.join(root, base_name)
        level_of = {folder: level for level, folders in enumerate(levels) for folder in folders}
        unplaced = set()
        for folder in sorted(level_of):
            if not os.path.isdir(os.path.join(base, folder)):
                faults.append('%s: the layer table names %s, which is no folder' % (base_name, folder))
        for folder, files in walk(base):
            here = os.path.relpath(folder, base)
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                if here not in level_of:
                    if here not in unplaced:
                        unplaced.add(here)
                        faults.append('%s: %s holds sources but stands on no level of the layer table' % (
                            base_name, here))
                    continue
                with open(path, errors='replace') as source:
                    text = source.read()
                for match in INCLUDE.finditer(text):
                    target = resolve(path, match.group(1), '"' in match.group(0), base)
                    there = target and os.path.relpath(os.path.dirname(target), base)
                    if there in level_of and level_of[there] > level_of[here]:
                        line = text.count('\n', 0, match.start(1)) + 1
                        faults.append('%s:%d: includes "%s" from %s, a level above %s' % (
                            os.path.relpath(path, root), line, match.group(1), there, here))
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

        # Down, across a level and beside the including file pass; up (by name, <name> or ../)
        # fails, as do a folder of sources on no level and a level's folder that is not there.
        layers = {'lib/src': (('Low', 'Gone'), ('Mid/a', 'Mid/b'), ('Top',))}
        write('lib/src/Low/L.h', '#include "Low/L2.h"\n#include "Mid/a/A.h"\n')
        write('lib/src/Low/L2.h')
        write('lib/src/Mid/a/A.h', '#include "Low/L.h"\n#include "Mid/b/B.h"\n\n#include <Top/T.h>\n')
        write('lib/src/Mid/b/B.h', '#include "B2.h"\n#include "Mid/a/A.h"\n#include "Top/Absent.h"\n')
        write('lib/src/Mid/b/B2.h', '#include "../../Top/T.h"\n')
        write('lib/src/Top/T.h', '#include "Mid/b/B.h"\n#include "Low/L.h"\n')
        write('lib/src/Top/README.md', '#include "Top/T.h"\n')
        write('lib/src/Stray/S.cpp', '#include "Top/T.h"\n')
        write('lib/src/Stray/S2.cpp')
        write('lib/src/Mid/README.md')
        write('lib/tests/X.cpp', '#include "Top/T.h"\n')
        faults = check_layers(tree, layers)
        expected = [
            'lib/src: the layer table names Gone, which is no folder',
            'lib/src/Low/L.h:2: includes "Mid/a/A.h" from Mid/a, a level above Low',
            'lib/src/Mid/a/A.h:4: includes "Top/T.h" from Top, a level above Mid/a',
            'lib/src/Mid/b/B2.h:1: includes "../../Top/T.h" from Top, a level above Mid/b',
            'lib/src: Stray holds sources but stands on no level of the layer table',
        ]
        if faults != expected:
            print('layer self-test failed; found:\n  ' + '\n  '.join(faults))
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
    layer_faults = check_layers(root, LAYERS)
    for fault in layer_faults:
        print(fault, file=sys.stderr)
    print('%d faults of the layers of %s' % (len(layer_faults), ', '.join(sorted(LAYERS))))
    return 1 if faults or layer_faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
