// Registration of a library's CppUnit fixtures.
//
// A test source declares its fixture with SELFTEST_SUITE(Fixture) at namespace
// scope; the library defines its exported entry point once with
// SELFTEST_DEFINE_REGISTER_UNIT_TESTS(<LIB>_EXPORT). Calling registerUnitTests
// puts every fixture of that library into the registry "All" and into a
// registry named after the fixture, once, however often it is called.
#pragma once

#include <cppunit/extensions/AutoRegisterSuite.h>

#include <vector>

namespace selftest {

using SuiteRegistration = void (*)();

// Inline functions are hidden in every library, so each library has a list of
// its own and registers only its own fixtures.
inline std::vector<SuiteRegistration>& suiteRegistrations()
{
    static std::vector<SuiteRegistration> registrations;
    return registrations;
}

template <class Fixture>
void registerSuite(const char* name)
{
    static CppUnit::AutoRegisterSuite<Fixture> intoAll("All");
    static CppUnit::AutoRegisterSuite<Fixture> intoOwnName(name);
}

inline void registerAllSuites()
{
    for (SuiteRegistration registration : suiteRegistrations())
        registration();
}

struct SuiteRegistrar
{
    explicit SuiteRegistrar(SuiteRegistration registration) { suiteRegistrations().push_back(registration); }
};

} // namespace selftest

#define SELFTEST_SUITE(Fixture)                                                                                        \
    static ::selftest::SuiteRegistrar selftestRegistrar_##Fixture([] { ::selftest::registerSuite<Fixture>(#Fixture); })

#define SELFTEST_DEFINE_REGISTER_UNIT_TESTS(EXPORT)                                                                    \
    extern "C" EXPORT void registerUnitTests()                                                                         \
    {                                                                                                                  \
        ::selftest::registerAllSuites();                                                                               \
    }
