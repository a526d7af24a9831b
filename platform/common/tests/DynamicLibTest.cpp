/*
 * Checks a wrapper over the system's dynamic loader against the C and math libraries and against
 * files that do not exist. Failures are read twice, from the return value and from lastError,
 * because a null or a false alone does not tell what went wrong.
 */
#include "Common/DynamicLib.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

class DynamicLibTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(DynamicLibTest);
    CPPUNIT_TEST(testOpensByBareNameAndFindsSymbols);
    CPPUNIT_TEST(testMissingFileGivesFalseWithTheLoadersText);
    CPPUNIT_TEST_SUITE_END();

public:
    void testOpensByBareNameAndFindsSymbols()
    {
        Common::DynamicLib libm;
        CPPUNIT_ASSERT(libm.Open("libm.so.6"));
        using UnaryFunction = double (*)(double);
        auto cosine = reinterpret_cast<UnaryFunction>(libm.GetProcAddress("cos"));
        CPPUNIT_ASSERT(cosine != nullptr);
        CPPUNIT_ASSERT_EQUAL(1.0, cosine(0.0));
        CPPUNIT_ASSERT(libm.lastError().empty());

        CPPUNIT_ASSERT(libm.GetProcAddress("velmo_no_such_symbol") == nullptr);
        CPPUNIT_ASSERT(libm.lastError().find("velmo_no_such_symbol") != std::string::npos);
        libm.Close();

        Common::DynamicLib libc;
        CPPUNIT_ASSERT(libc.Open("libc.so.6"));
        using LengthFunction = size_t (*)(const char*);
        auto length = reinterpret_cast<LengthFunction>(libc.GetProcAddress("strlen"));
        CPPUNIT_ASSERT(length != nullptr);
        CPPUNIT_ASSERT_EQUAL(size_t(5), length("velmo"));
        libc.Close();
        // A closed object must answer null by itself: libc stays mapped in the process, so a
        // lookup that still reached it would find strlen.
        CPPUNIT_ASSERT(libc.GetProcAddress("strlen") == nullptr);
    }

    void testMissingFileGivesFalseWithTheLoadersText()
    {
        struct Case
        {
            const char* file;
        };
        // The loader searches its library directories for the bare name but opens the name with a
        // slash directly; both ways must end in ENOENT's text.
        const Case cases[] = {{"libvelmo_no_such_library.so"}, {"/nonexistent/libvelmo_missing.so"}};
        for (const Case& c : cases)
        {
            Common::DynamicLib lib;
            CPPUNIT_ASSERT_MESSAGE(c.file, !lib.Open(c.file));
            CPPUNIT_ASSERT_MESSAGE(lib.lastError(), lib.lastError().find(c.file) != std::string::npos);
            CPPUNIT_ASSERT_MESSAGE(lib.lastError(), lib.lastError().find(std::strerror(ENOENT)) != std::string::npos);
            // On glibc a null handle means RTLD_DEFAULT, so a lookup passed on after the failed
            // Open could find cos in a library already loaded.
            CPPUNIT_ASSERT(lib.GetProcAddress("cos") == nullptr);
        }
    }
};

} // namespace

SELFTEST_SUITE(DynamicLibTest);
