/*
 * Pins the version the library reports, along three routes: the reference-counted ZERB::Version
 * object, the ProductVersion::Info record, and the Description text built from such a record or
 * from separate numbers. Fixed values are compared exactly. Values that change from build to
 * build, such as hash and date, are compared by form through hasShape.
 */
#include "ZERB/core/Version.h"
#include "Common/SmartPtr.h"
#include "ProductVersion/Description.h"
#include "ProductVersion/Info.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <sstream>
#include <string>

namespace {

// In shape, '9' stands for a decimal digit and 'x' for a lower-case hexadecimal digit; any other
// character stands for itself.
bool hasShape(const std::string& text, const std::string& shape)
{
    // Equal lengths are settled first, so shape[i] below is in range for each character of text.
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        // Upper-case hexadecimal letters do not match 'x'. A letter such as the 'g' in "gxxxxxxx"
        // is compared literally.
        const bool matches = shape[i] == '9'   ? digit
                             : shape[i] == 'x' ? digit || (c >= 'a' && c <= 'f')
                                               : c == shape[i];
        if (!matches)
            return false;
    }
    return true;
}

} // namespace

class VersionTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(VersionTest);
    CPPUNIT_TEST(testVersionDescribesTheLibrary);
    CPPUNIT_TEST(testRecordHoldsTheBuildValues);
    CPPUNIT_TEST(testDescriptionFormat);
    CPPUNIT_TEST_SUITE_END();

public:
    void testVersionDescribesTheLibrary()
    {
        ZERB::Version* raw = new ZERB::Version();
        // A new object starts with a count of 0 and the smart pointer raises it to 1. From then on
        // the pointer owns it, so raw must not be deleted here.
        CPPUNIT_ASSERT_EQUAL(0, raw->getRefCnt());
        Common::SmartPtr<ZERB::IVersion> version(raw);
        CPPUNIT_ASSERT_EQUAL(1, version->getRefCnt());

        // The two blanks belong to the expected text; the ProductVersion description begins with a
        // blank of its own, as testDescriptionFormat shows.
        CPPUNIT_ASSERT_EQUAL(std::string("ZERB  2.0.1.8 linux x64"), std::string(version->getDescription()));
        CPPUNIT_ASSERT(!version->isDebug());
        CPPUNIT_ASSERT_EQUAL(2, version->getMajor());
        CPPUNIT_ASSERT_EQUAL(0, version->getMinor());
        CPPUNIT_ASSERT_EQUAL(1, version->getRelease());
        CPPUNIT_ASSERT_EQUAL(8, version->getPatch());
        CPPUNIT_ASSERT_EQUAL(1, version->getPlatform());
        CPPUNIT_ASSERT_EQUAL(1, version->getArch());
    }

    void testRecordHoldsTheBuildValues()
    {
        const ProductVersion::Info& info = ProductVersion::Info::instance();
        // Comparing addresses shows that both calls return the same object and not an equal copy.
        CPPUNIT_ASSERT(&info == &ProductVersion::Info::instance());
        CPPUNIT_ASSERT_EQUAL(2, info.getMajor());
        CPPUNIT_ASSERT_EQUAL(0, info.getMinor());
        CPPUNIT_ASSERT_EQUAL(1, info.getRelease());
        CPPUNIT_ASSERT_EQUAL(8, info.getPatch());
        CPPUNIT_ASSERT_EQUAL(1, info.getPlatform());
        CPPUNIT_ASSERT_EQUAL(std::string("x64"), std::string(info.getArchitecture()));
        const std::string config = info.getBuildConfig();
        CPPUNIT_ASSERT_MESSAGE(config, config == "release" || config == "debug");
        // A literal 'g' followed by seven hexadecimal digits, eight characters in all.
        CPPUNIT_ASSERT_MESSAGE(info.getHash(), hasShape(info.getHash(), "gxxxxxxx"));
        CPPUNIT_ASSERT_MESSAGE(info.getBuildDate(), hasShape(info.getBuildDate(), "9999-99-99 99:99:99 (UTC)"));
        CPPUNIT_ASSERT(std::string(info.getBuildHost()) != "");
    }

    void testDescriptionFormat()
    {
        // One row of input and expected text; the version numbers are the same 2, 0, 1, 8 for each
        // row.
        struct Case
        {
            int platform;
            const char* architecture;
            const char* expected;
        };
        const Case cases[] = {
            {1, "x64", " 2.0.1.8 linux x64"},
            {0, "x64", " 2.0.1.8 windows x64"},
            {2, "x64", " 2.0.1.8 x64"},
            {-1, "arm64", " 2.0.1.8 arm64"},
        };
        for (const Case& c : cases)
        {
            std::ostringstream os;
            ProductVersion::Description::write(os, 2, 0, 1, 8, c.platform, c.architecture);
            CPPUNIT_ASSERT(os.good());
            CPPUNIT_ASSERT_EQUAL(std::string(c.expected), os.str());
        }

        std::ostringstream os;
        // A null architecture must leave the stream in a failed state; fail() is true for badbit
        // as well as for failbit.
        ProductVersion::Description::write(os, 1, 1, 1, 59, 1, nullptr);
        CPPUNIT_ASSERT(os.fail());

        ProductVersion::Description description;
        // A stream of its own, because os has failed and would ignore further output.
        std::ostringstream own;
        description.getDescription(ProductVersion::Info::instance(), own);
        CPPUNIT_ASSERT_EQUAL(std::string(" 2.0.1.8 linux x64"), own.str());
        // The overload that returns the text must agree with the one that writes to a stream.
        CPPUNIT_ASSERT_EQUAL(std::string(" 2.0.1.8 linux x64"),
                             std::string(description.getDescription(ProductVersion::Info::instance())));
        CPPUNIT_ASSERT(!description.isDebug());
    }
};

SELFTEST_SUITE(VersionTest);
