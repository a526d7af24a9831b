// velmo_selftest <library.so> [suite [test]]
//
// Loads the library, calls its registerUnitTests (a library without one must
// have registered its suites when it was loaded), runs the registry "All" (or
// the named suite, or of it the one test named, "testName") and prints "N passed, N failed", followed by the failed
// tests' names. Exit codes: 0 all passed, 1 a test failed, 2 the library could
// not be loaded or registered nothing, 3 nothing was registered under that name.
//
// Logging goes to the console at WARN; VELMO_TEST_LOG=<level> (TRACE, DEBUG,
// INFO, ...) asks for more.
#include <cppunit/CompilerOutputter.h>
#include <cppunit/TestFailure.h>
#include <cppunit/TestResult.h>
#include <cppunit/TestResultCollector.h>
#include <cppunit/TestRunner.h>
#include <cppunit/TextTestProgressListener.h>
#include <cppunit/extensions/TestFactoryRegistry.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>

#include <dlfcn.h>
#include <link.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

void configureLogging()
{
    const char* requested = std::getenv("VELMO_TEST_LOG");
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d{HH:mm:ss.SSS} %-5p [%t] %c - %m%n"));
    auto console = std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr());
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->removeAllAppenders();
    root->addAppender(console);
    root->setLevel(log4cxx::Level::toLevel(requested ? requested : "WARN", log4cxx::Level::getWarn()));
}

// The symbol if the library itself defines it. dlsym also searches the libraries it depends on,
// whose registerUnitTests would run their suites in place of this one's.
void* ownSymbol(void* handle, const char* name)
{
    void* symbol = dlsym(handle, name);
    Dl_info where;
    struct link_map* library = nullptr;
    if (!symbol || !dladdr(symbol, &where) || dlinfo(handle, RTLD_DI_LINKMAP, &library) != 0)
        return nullptr;
    return std::strcmp(where.dli_fname, library->l_name) == 0 ? symbol : nullptr;
}

// Whether something is registered under "All": libraries that register their suites from their
// load hook export no registerUnitTests.
bool registeredAnySuite()
{
    std::unique_ptr<CppUnit::Test> all(CppUnit::TestFactoryRegistry::getRegistry("All").makeTest());
    return all->countTestCases() > 0;
}

// The test under test named name, or whose name ends in "::" and name (a fixture's names its tests
// after its class, with the namespaces it lies in); null when none is.
CppUnit::Test* findTest(CppUnit::Test* test, const std::string& name)
{
    const std::string own = test->getName();
    const std::string tail = "::" + name;
    if (own == name || (own.size() > tail.size() && own.compare(own.size() - tail.size(), tail.size(), tail) == 0))
        return test;
    for (int child = 0; child < test->getChildTestCount(); ++child)
        if (CppUnit::Test* const found = findTest(test->getChildTestAt(child), name))
            return found;
    return nullptr;
}

int run(const char* library, const std::string& suite, const std::string& test)
{
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        std::cerr << "cannot load " << library << ": " << dlerror() << std::endl;
        return 2;
    }
    using RegisterFunction = void (*)();
    auto registerUnitTests = reinterpret_cast<RegisterFunction>(ownSymbol(handle, "registerUnitTests"));
    if (registerUnitTests)
        registerUnitTests();
    else if (!registeredAnySuite())
    {
        std::cerr << library << " exports no registerUnitTests and registered no suite when loaded" << std::endl;
        return 2;
    }

    CppUnit::Test* tests = CppUnit::TestFactoryRegistry::getRegistry(suite).makeTest();
    if (tests->countTestCases() == 0)
    {
        delete tests;
        std::cerr << library << " registered no test under \"" << suite << "\"" << std::endl;
        return 3;
    }

    CppUnit::TestResult controller;
    CppUnit::TestResultCollector collector;
    CppUnit::TextTestProgressListener progress;
    controller.addListener(&collector);
    controller.addListener(&progress);
    CppUnit::TestRunner runner;
    runner.addTest(tests); // the runner owns the tests from here on
    if (test.empty())
        runner.run(controller);
    else
    {
        CppUnit::Test* const chosen = findTest(tests, test);
        if (!chosen)
        {
            std::cerr << library << " registered no test \"" << test << "\" under \"" << suite << "\"" << std::endl;
            return 3;
        }
        controller.runTest(chosen);
    }

    std::cerr << std::endl;
    CppUnit::CompilerOutputter outputter(&collector, std::cerr);
    outputter.write();

    const int ran = collector.runTests();
    const int failed = collector.testFailuresTotal();
    // The failed tests are named again in the last line: a log cut to its tail still says which.
    std::cout << (ran - failed) << " passed, " << failed << " failed";
    const char* separator = ": ";
    for (const CppUnit::TestFailure* failure : collector.failures())
    {
        std::cout << separator << failure->failedTestName();
        separator = ", ";
    }
    std::cout << std::endl;
    // The library stays loaded: its fixtures' statics live until exit.
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4)
    {
        std::cerr << "usage: " << argv[0] << " <library> [suite [test]]" << std::endl;
        return 2;
    }
    // Writes to a peer that went away must fail with EPIPE, not end the run.
    signal(SIGPIPE, SIG_IGN);
    configureLogging();
    const int status = run(argv[1], argc >= 3 ? argv[2] : "All", argc == 4 ? argv[3] : "");
    log4cxx::LogManager::shutdown();
    return status;
}
