#!/usr/bin/env python3
"""Refuses an include, from one library or program, of another library's internal header.

Each library records its face when CMake configures (velmo_public_headers in
cmake/VelmoTargets.cmake): <build>/public-headers/<library>.txt holds lines
"root <dir>" (the folder of its files), "include <dir>" (where its headers are
included from), "public <header>" (what others may include) and
"white-box <file>" (a source elsewhere allowed to see its internals). A header
belongs to the library with the longest root above it. A file may include any
header of its own library, and only listed headers of another; a listed header
may include only listed headers of its own library, or it would hand its
includer the internals.

usage: check-includes.py <source root> <public-headers folder>
       check-includes.py --self-test
"""

import os
import re
import sys
import tempfile

# Top-level folders whose sources may include any library's internals: the fuzz targets link static
# copies of the libraries to reach the readers that the shared libraries keep hidden.
WHITE_BOX_FOLDERS = ('fuzz',)

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.c')


class Library:
    def __init__(self, name):
        self.name = name
        self.root = None
        self.includes = []
        self.public = set()
        self.white_box = set()


def read_libraries(folder):
    libraries = []
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith('.txt'):
            continue
        library = Library(entry[:-4])
        with open(os.path.join(folder, entry)) as record:
            for line in record:
                kind, _, path = line.rstrip('\n').partition(' ')
                path = os.path.realpath(path)
                if kind == 'root':
                    library.root = path
                elif kind == 'include':
                    library.includes.append(path)
                elif kind == 'public':
                    library.public.add(path)
                elif kind == 'white-box':
                    library.white_box.add(path)
        libraries.append(library)
    return libraries


def owner_of(path, libraries):
    best = None
    for library in libraries:
        if path.startswith(library.root + os.sep) and (best is None or len(library.root) > len(best.root)):
            best = library
    return best


def source_files(root):
    for folder, subfolders, files in os.walk(root):
        # Build trees (build* at the top, or any folder CMake configured) and hidden folders (.git)
        # hold no sources of ours.
        subfolders[:] = sorted(d for d in subfolders
                               if not d.startswith('.') and not (folder == root and d.startswith('build'))
                               and not os.path.exists(os.path.join(folder, d, 'CMakeCache.txt')))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.realpath(os.path.join(folder, name))


def resolve(name, including, libraries):
    candidates = [os.path.dirname(including)] + [d for library in libraries for d in library.includes]
    for folder in candidates:
        path = os.path.realpath(os.path.join(folder, name))
        if os.path.isfile(path):
            return path
    return None


def check(root, libraries):
    faults = []
    white_box_folders = [os.path.join(root, folder) + os.sep for folder in WHITE_BOX_FOLDERS]
    for path in source_files(root):
        if any(path.startswith(folder) for folder in white_box_folders):
            continue
        mine = owner_of(path, libraries)
        with open(path, errors='replace') as source:
            text = source.read()
        for match in INCLUDE.finditer(text):
            name = match.group(1)
            target = resolve(name, path, libraries)
            if target is None:
                continue
            theirs = owner_of(target, libraries)
            if theirs is None or target in theirs.public:
                continue
            line = text.count('\n', 0, match.start()) + 1
            where = '%s:%d' % (os.path.relpath(path, root), line)
            if theirs is mine:
                if path in mine.public:
                    faults.append('%s: public header includes "%s", internal to %s' % (where, name, mine.name))
            elif path not in theirs.white_box:
                faults.append('%s: includes "%s", internal to %s' % (where, name, theirs.name))
    return faults


def self_test():
    with tempfile.TemporaryDirectory() as tree:
        def write(path, text=''):
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)

        write('a/src/A/Face.h', '#include "A/Inner.h"\n')
        write('a/src/A/Inner.h')
        write('a/src/A/Impl.cpp', '#include "A/Inner.h"\n#include "A/Face.h"\n')
        write('a/src/A/Sub/Face.h')
        write('b/src/B/B.cpp', '#include "A/Face.h"\n#include "A/Inner.h"\n#include <A/Sub/Face.h>\n')
        write('b/tests/T.cpp', '#include "../../a/src/A/Inner.h"\n')
        write('bench/Bench.cpp', '#include "A/Inner.h"\n')
        write('fuzz/Fuzzer.cpp', '#include "A/Inner.h"\n')
        write('build/x.cpp', '#include "A/Inner.h"\n')
        write('b/src/build-info/Info.cpp', '#include "A/Inner.h"\n')
        write('records/a.txt', 'root %s/a\ninclude %s/a/src\npublic %s/a/src/A/Face.h\nwhite-box %s/bench/Bench.cpp\n'
              % ((tree,) * 4))
        write('records/a_sub.txt', 'root %s/a/src/A/Sub\ninclude %s/a/src\npublic %s/a/src/A/Sub/Face.h\n' % ((tree,) * 3))
        write('records/b.txt', 'root %s/b\ninclude %s/b/src\n' % ((tree,) * 2))
        faults = check(os.path.realpath(tree), read_libraries(os.path.join(tree, 'records')))
        expected = [
            'a/src/A/Face.h:1: public header includes "A/Inner.h", internal to a',
            'b/src/B/B.cpp:2: includes "A/Inner.h", internal to a',
            'b/src/build-info/Info.cpp:1: includes "A/Inner.h", internal to a',
            'b/tests/T.cpp:1: includes "../../a/src/A/Inner.h", internal to a',
        ]
        if faults != expected:
            print('self-test failed; found:\n  ' + '\n  '.join(faults))
            return 1
    print('self-test passed')
    return 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-2].strip(), file=sys.stderr)
        return 2
    root = os.path.realpath(argv[1])
    libraries = read_libraries(argv[2])
    faults = check(root, libraries)
    for fault in faults:
        print(fault, file=sys.stderr)
    print('%d libraries, %d includes of internal headers from outside' % (len(libraries), len(faults)))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
