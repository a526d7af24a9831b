// The main function of a test program: runs every suite registered in the default registry, or
// in the named registry given as its one argument (a program whose suites need different set-ups,
// each run by a CTest entry of its own). Programs whose tests cannot run inside the self-test
// runner (they take over signals, or test a library that is not a self-test library) link it.
//
// Prints "N passed, N failed"; exits 0 when all passed, 1 when a test failed and 3 when no test is
// registered.
#include <cppunit/CompilerOutputter.h>
#include <cppunit/TestResultCollector.h>
#include <cppunit/extensions/TestFactoryRegistry.h>
#include <cppunit/ui/text/TestRunner.h>

#include <iostream>

int main(int argc, char** argv)
{
    CppUnit::TestFactoryRegistry& registry =
        argc > 1 ? CppUnit::TestFactoryRegistry::getRegistry(argv[1]) : CppUnit::TestFactoryRegistry::getRegistry();
    CppUnit::Test* tests = registry.makeTest();
    if (tests->countTestCases() == 0)
    {
        delete tests;
        std::cerr << "no test registered" << std::endl;
        return 3;
    }

    CppUnit::TextUi::TestRunner runner;
    runner.addTest(tests); // the runner owns the tests from here on
    runner.setOutputter(new CppUnit::CompilerOutputter(&runner.result(), std::cerr));
    const bool passed = runner.run("", false, true, true);

    const CppUnit::TestResultCollector& result = runner.result();
    const int failed = result.testFailuresTotal();
    std::cout << (result.runTests() - failed) << " passed, " << failed << " failed" << std::endl;
    return passed ? 0 : 1;
}
