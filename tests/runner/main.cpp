// velmo_selftest <library.so> [suite]
//
// Loads the library, calls its registerUnitTests, runs the registry "All" (or
// the named suite) and prints "N passed, N failed". Exit codes: 0 all passed,
// 1 a test failed, 2 the library or its entry point could not be loaded,
// 3 nothing was registered under that name.
//
// Logging goes to the console at WARN; VELMO_TEST_LOG=<level> (TRACE, DEBUG,
// INFO, ...) asks for more.
#include <cppunit/CompilerOutputter.h>
#include <cppunit/TestResult.h>
#include <cppunit/TestResultCollector.h>
#include <cppunit/TestRunner.h>
#include <cppunit/TextTestProgressListener.h>
#include <cppunit/extensions/TestFactoryRegistry.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

void configureLogging()
{
    const char* requested = std::getenv("VELMO_TEST_LOG");
    auto layout = std::make_shared<log4cxx::PatternLayout>(
        LOG4CXX_STR("%d{HH:mm:ss.SSS} %-5p [%t] %c - %m%n"));
    auto console = std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr());
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->removeAllAppenders();
    root->addAppender(console);
    root->setLevel(log4cxx::Level::toLevel(requested ? requested : "WARN", log4cxx::Level::getWarn()));
}

int run(const char* library, const std::string& suite)
{
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        std::cerr << "cannot load " << library << ": " << dlerror() << std::endl;
        return 2;
    }
    using RegisterFunction = void (*)();
    auto registerUnitTests = reinterpret_cast<RegisterFunction>(dlsym(handle, "registerUnitTests"));
    if (!registerUnitTests)
    {
        std::cerr << library << " exports no registerUnitTests" << std::endl;
        return 2;
    }
    registerUnitTests();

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
    runner.run(controller);

    std::cerr << std::endl;
    CppUnit::CompilerOutputter outputter(&collector, std::cerr);
    outputter.write();

    const int ran = collector.runTests();
    const int failed = collector.testFailuresTotal();
    std::cout << (ran - failed) << " passed, " << failed << " failed" << std::endl;
    // The library stays loaded: its fixtures' statics live until exit.
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::cerr << "usage: " << argv[0] << " <library> [suite]" << std::endl;
        return 2;
    }
    // Writes to a peer that went away must fail with EPIPE, not end the run.
    signal(SIGPIPE, SIG_IGN);
    configureLogging();
    const int status = run(argv[1], argc == 3 ? argv[2] : "All");
    log4cxx::LogManager::shutdown();
    return status;
}
