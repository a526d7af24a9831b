#include "Pathwick/Exception.h"
#include "Pathwick/UtfConverter.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>

namespace Pathwick {

class ExceptionTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ExceptionTest);
    CPPUNIT_TEST(testMessageFollowsCode);
    CPPUNIT_TEST(testCopiesKeepMessageAndCode);
    CPPUNIT_TEST(testUtfConversionsAreUnavailable);
    CPPUNIT_TEST_SUITE_END();

public:
    void testMessageFollowsCode()
    {
        const struct
        {
            int code;
            const char* message;
        } cases[] = {
            {-2, "error in utf8/unicode conversion"},
            {-1, "unknown error"},
            {0, "unknown error"},
            {5, "unknown error"},
        };
        for (const auto& c : cases)
        {
            const auto code = static_cast<Exception::ErrorCode>(c.code);
            const std::string label = "code " + std::to_string(c.code);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(c.message), std::string(getErrorMessage(code)));
            const Exception e(code);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(c.message), std::string(e.what()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.code, static_cast<int>(e.getErrorCode()));
        }
    }

    void testCopiesKeepMessageAndCode()
    {
        const Exception original(Exception::ConversionError);
        const Exception copy(original);
        Exception assigned(Exception::UnknownError);
        assigned = original;
        const auto assertConversionError = [](const Exception& e) {
            CPPUNIT_ASSERT_EQUAL(std::string("error in utf8/unicode conversion"), std::string(e.what()));
            CPPUNIT_ASSERT_EQUAL(Exception::ConversionError, e.getErrorCode());
        };
        assertConversionError(copy);
        assertConversionError(assigned);
    }

    void testUtfConversionsAreUnavailable()
    {
        std::string narrow = "kept";
        std::wstring wide = L"kept";
        assertUnknownError([&] { UtfConverter::ToUtf8(L"text", narrow); });
        assertUnknownError([&] { UtfConverter::FromUtf8("text", wide); });
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), narrow);
        CPPUNIT_ASSERT(wide == L"kept");
    }

private:
    template <class Call>
    static void assertUnknownError(Call call)
    {
        try
        {
            call();
        }
        catch (const Exception& e)
        {
            CPPUNIT_ASSERT_EQUAL(Exception::UnknownError, e.getErrorCode());
            CPPUNIT_ASSERT_EQUAL(std::string("unknown error"), std::string(e.what()));
            return;
        }
        CPPUNIT_FAIL("no Pathwick::Exception thrown");
    }
};

SELFTEST_SUITE(ExceptionTest);

} // namespace Pathwick
