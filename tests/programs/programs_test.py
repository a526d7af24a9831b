#!/usr/bin/env python3
"""Black-box runs of the gateway and the model host.

programs_test.py <bin folder> <client> <examples folder> [TestClass ...]

Runs the named test classes, or all, of every *_tests.py module in this folder: one module a
topic, each taking what the topics share from programs_support.py. A new module needs no edit
here.
"""
import glob
import importlib
import os
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def test_classes():
    """Every test class defined in a *_tests.py module of this folder, as one module: a class name
    given on the command line is looked up there, whichever module holds it."""
    found = types.ModuleType("programs")
    for path in sorted(glob.glob(os.path.join(HERE, "*_tests.py"))):
        module = importlib.import_module(os.path.basename(path)[:-len(".py")])
        for name, value in vars(module).items():
            if isinstance(value, type) and issubclass(value, unittest.TestCase) and value.__module__ == module.__name__:
                if hasattr(found, name):
                    sys.exit(f"{name} is defined in both {getattr(found, name).__module__} and {module.__name__}")
                setattr(found, name, value)
    return found


def main():
    if len(sys.argv) < 4:
        sys.exit(f"usage: {sys.argv[0]} <bin folder> <client> <examples folder> [TestClass ...]")
    # The topics' modules, and what they share, which takes the programs' paths before they import it.
    sys.path.insert(0, HERE)
    import programs_support
    programs_support.use_programs(*sys.argv[1:4])
    # A sanitizer runtime intercepts dlopen, so the engine plug-in is looked up as if the runtime
    # had asked for it, past the model service's own run path: under one, name the folder.
    if "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ:
        os.environ["LD_LIBRARY_PATH"] = os.path.join(os.path.dirname(programs_support.BIN), "lib")
    # Files the programs create get exactly the mode they ask for, less group write.
    os.umask(0o022)
    unittest.main(module=test_classes(), argv=[sys.argv[0], "-v", *sys.argv[4:]])


if __name__ == "__main__":
    main()
