/*
 * Checks that the exception classes give their message in both narrow and wide form, log it when
 * asked, and keep it when copied. A table of classes, each with functions that throw it, lets the
 * same checks run over the whole family, with one helper doing the throwing, catching and type
 * checks. Conversion between the two forms depends on the C library's locale, so tests whose
 * result hangs on it set the locale first and restore it at the end.
 */
#include "ZERB/Exception.h"
#include "BinaryEncoding/InternalException.h"
#include "Common/PlatformThread.h"
#include "JsonEncoding/InternalException.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/RemoteException.h"
#include "ZERB/RemoteNullPointerException.h"
#include "ZERB/RuntimeException.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/UserException.h"
#include "ZERB/VersionMismatchException.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// What what() is expected to return when the wide message cannot be converted; the wide constant
// is the same for whatW() and a narrow message.
const char* const kInvalid = "Error message contains invalid characters";
const wchar_t* const kInvalidW = L"Error message contains invalid characters";

// Sets the C library's locale for one test and restores the previous one.
class ScopedLocale
{
public:
    // Passing nullptr only asks for the current locale. The answer is copied into a string because
    // a later setlocale call may overwrite the buffer it points to.
    explicit ScopedLocale(const char* name) : m_previous(std::setlocale(LC_ALL, nullptr))
    {
        // Fails the test when the system lacks the locale. The destructor does not run then, but a
        // failed setlocale leaves the locale as it was, so nothing needs restoring.
        CPPUNIT_ASSERT_MESSAGE(name, std::setlocale(LC_ALL, name) != nullptr);
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, m_previous.c_str()); }

private:
    std::string m_previous;
};

// One class of the family: how to throw it narrow and (where it has one) wide, its logger, and
// the base it must be caught as.
struct FamilyMember
{
    const std::type_info& type;
    const char* logger;
    // The flag says whether the constructor is to log the message.
    std::function<void(const char*, bool)> throwNarrow;
    std::function<void(const wchar_t*, bool)> throwWide; // empty: narrow only
    std::function<bool(const ZERB::Exception&)> isBaseOf;
};

// Makes a function that throws E built from a message and the log flag. Message is char or wchar_t
// and picks the constructor. UserException takes an error code first, so the table spells out its
// own lambdas with code 7.
template <class E, class Message>
std::function<void(const Message*, bool)> thrower()
{
    return [](const Message* message, bool log) { throw E(message, log); };
}

template <class Base>
std::function<bool(const ZERB::Exception&)> baseCheck()
{
    return [](const ZERB::Exception& e) {
        const std::exception* thrown = &e;
        // Casting a pointer gives null when Base does not match, where casting a reference would
        // throw.
        return dynamic_cast<const Base*>(thrown) != nullptr;
    };
}

// A class added here is covered by the message test and the logging test at once. Entries with {}
// in the wide place are thrown from narrow text only; callers must test throwWide before using it,
// since calling an empty std::function throws std::bad_function_call.
std::vector<FamilyMember> family()
{
    using namespace ZERB;
    return {
        // clang-format off
        {typeid(Exception), "ZERB.Exceptions.Exception", thrower<Exception, char>(), thrower<Exception, wchar_t>(),
         baseCheck<std::exception>()},
        {typeid(RuntimeException), "ZERB.Exceptions.RuntimeException", thrower<RuntimeException, char>(),
         thrower<RuntimeException, wchar_t>(), baseCheck<Exception>()},
        {typeid(InternalException), "ZERB.Exceptions.Core.InternalException", thrower<InternalException, char>(), {},
         baseCheck<RuntimeException>()},
        {typeid(RemoteException), "ZERB.Exceptions.RemoteException", thrower<RemoteException, char>(),
         thrower<RemoteException, wchar_t>(), baseCheck<RuntimeException>()},
        {typeid(RemoteNullPointerException), "ZERB.Exceptions.RemoteNullPointerException",
         thrower<RemoteNullPointerException, char>(), thrower<RemoteNullPointerException, wchar_t>(),
         baseCheck<RemoteException>()},
        {typeid(InvalidUseException), "ZERB.Exceptions.InvalidUseException", thrower<InvalidUseException, char>(),
         thrower<InvalidUseException, wchar_t>(), baseCheck<Exception>()},
        {typeid(TimeOutException), "ZERB.Exceptions.TimeOutException", thrower<TimeOutException, char>(),
         thrower<TimeOutException, wchar_t>(), baseCheck<Exception>()},
        {typeid(VersionMismatchException), "ZERB.Exceptions.VersionMismatchException",
         thrower<VersionMismatchException, char>(), thrower<VersionMismatchException, wchar_t>(),
         baseCheck<Exception>()},
        {typeid(UserException), "ZERB.Exceptions.UserException",
         [](const char* message, bool log) { throw UserException(7, message, log); },
         [](const wchar_t* message, bool log) { throw UserException(7, message, log); }, baseCheck<Exception>()},
        {typeid(JsonEncoding::InternalException), "ZERB.Exceptions.JsonEncoding.InternalException",
         thrower<JsonEncoding::InternalException, char>(), {}, baseCheck<RuntimeException>()},
        {typeid(BinaryEncoding::InternalException), "ZERB.Exceptions.BinaryEncoding.InternalException",
         thrower<BinaryEncoding::InternalException, char>(), {}, baseCheck<RuntimeException>()},
        // clang-format on
    };
}

// Runs raise, which must throw the member's class, and hands what it caught to check.
template <class Raise>
void expectThrown(const FamilyMember& member, Raise raise, const std::function<void(const ZERB::Exception&)>& check)
{
    try
    {
        raise();
    }
    catch (const ZERB::Exception& e)
    {
        // Caught by reference to the base, so typeid gives the class really thrown. The match is
        // exact: a class derived from the expected one fails here.
        CPPUNIT_ASSERT_MESSAGE(member.logger, typeid(e) == member.type);
        CPPUNIT_ASSERT_MESSAGE(member.logger, member.isBaseOf(e));
        check(e);
        return;
    }
    // Reached only when raise returns normally, as the handler returns after its checks. A failed
    // assertion inside the handler is not caught by the same try and goes on to CppUnit, as does
    // anything raise throws that is not a ZERB::Exception.
    CPPUNIT_FAIL(std::string("nothing thrown for ") + member.logger);
}

// Reads a wide message's what() on another thread.
class WhatOnOtherThread : public Common::PlatformThread::IDelegate
{
public:
    // Keeps a reference, so the exception must outlive the thread.
    explicit WhatOnOtherThread(const ZERB::Exception& e) : m_exception(e) {}
    // Copies the text while still on the thread that asked for it, because the converted text
    // belongs to that thread. The copy may be read once the thread has been joined.
    void ThreadMain() override { m_text = m_exception.what(); }
    const std::string& text() const { return m_text; }

private:
    const ZERB::Exception& m_exception;
    std::string m_text;
};

} // namespace

class ExceptionTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ExceptionTest);
    CPPUNIT_TEST(testEveryClassCarriesItsMessage);
    CPPUNIT_TEST(testLogFlagWritesOneWarnLineOnTheMostDerivedLogger);
    CPPUNIT_TEST(testTextsConvertInTheCLocale);
    CPPUNIT_TEST(testNonAsciiTextConvertsInAUtf8Locale);
    CPPUNIT_TEST(testLongTextsAreCutTo511Units);
    CPPUNIT_TEST(testEmptyMessageGivesEmptyTexts);
    CPPUNIT_TEST(testCopyAndAssignmentKeepMessageAndCode);
    CPPUNIT_TEST(testConvertedTextBelongsToTheCallingThread);
    CPPUNIT_TEST_SUITE_END();

public:
    void testEveryClassCarriesItsMessage()
    {
        // Fixes the locale so that the conversions do not depend on the environment the tests run
        // in.
        ScopedLocale locale("C");
        for (const FamilyMember& member : family())
        {
            // Each form is checked both as given and as converted: a narrow message is read
            // through whatW() and a wide one through what().
            expectThrown(
                member, [&] { member.throwNarrow("narrow text", false); },
                [](const ZERB::Exception& e) {
                    CPPUNIT_ASSERT_EQUAL(std::string("narrow text"), std::string(e.what()));
                    CPPUNIT_ASSERT(std::wstring(L"narrow text") == e.whatW());
                });
            if (member.throwWide)
                expectThrown(
                    member, [&] { member.throwWide(L"wide text", false); },
                    [](const ZERB::Exception& e) {
                        CPPUNIT_ASSERT(std::wstring(L"wide text") == e.whatW());
                        CPPUNIT_ASSERT_EQUAL(std::string("wide text"), std::string(e.what()));
                    });
        }
    }

    void testLogFlagWritesOneWarnLineOnTheMostDerivedLogger()
    {
        // Loggers form a tree by their dotted names, so capturing the parent also collects the
        // lines of each class's own logger.
        selftest::LogCapture capture("ZERB.Exceptions");
        for (const FamilyMember& member : family())
        {
            // Starts every class from nothing, so the counts below are its own lines only.
            capture.clear();
            expectThrown(
                member, [&] { member.throwNarrow("quiet", false); }, [](const ZERB::Exception&) {});
            CPPUNIT_ASSERT_EQUAL_MESSAGE(member.logger, size_t(0), capture.lines().size());

            expectThrown(
                member, [&] { member.throwNarrow("logged narrow", true); }, [](const ZERB::Exception&) {});
            if (member.throwWide)
                expectThrown(
                    member, [&] { member.throwWide(L"logged wide \u00e4", true); }, [](const ZERB::Exception&) {});

            const std::vector<selftest::CapturedLine> lines = capture.lines();
            // One line for each throw that logs: two for a class with a wide form, one without. If
            // a base class constructor logged as well, the count would be higher.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(member.logger, size_t(member.throwWide ? 2 : 1), lines.size());
            for (const selftest::CapturedLine& line : lines)
            {
                CPPUNIT_ASSERT_EQUAL(std::string(member.logger), line.logger);
                CPPUNIT_ASSERT_EQUAL(log4cxx::Level::getWarn()->toInt(), line.level);
            }
            CPPUNIT_ASSERT_EQUAL(std::string("logged narrow"), lines[0].message);
            if (member.throwWide)
                // Every character outside printable ASCII shows as its escape, whatever the log's charset.
                CPPUNIT_ASSERT_EQUAL(std::string("logged wide \\xe4"), lines[1].message);
        }
    }

    void testTextsConvertInTheCLocale()
    {
        ScopedLocale locale("C");
        const char* narrow = "plain text";
        ZERB::Exception fromNarrow(narrow, false);
        CPPUNIT_ASSERT_EQUAL(std::string(narrow), std::string(fromNarrow.what()));
        CPPUNIT_ASSERT(std::wstring(L"plain text") == fromNarrow.whatW());

        // The C locale holds ASCII only.
        ZERB::Exception wideUmlaut(L"Gr\u00f6\u00dfe", false);
        // Only the converted side is replaced by the fixed text; the message as it was given stays
        // readable through whatW().
        CPPUNIT_ASSERT_EQUAL(std::string(kInvalid), std::string(wideUmlaut.what()));
        CPPUNIT_ASSERT(std::wstring(L"Gr\u00f6\u00dfe") == wideUmlaut.whatW());
        // The literal is split before the "e" because a hex escape takes every hex digit that
        // follows, so "\x9fe" would be read as one character.
        ZERB::Exception narrowUtf8("Gr\xc3\xb6\xc3\x9f"
                                   "e",
                                   false);
        CPPUNIT_ASSERT(std::wstring(kInvalidW) == narrowUtf8.whatW());
    }

    void testNonAsciiTextConvertsInAUtf8Locale()
    {
        // The same word that fails in the C locale converts here in both directions. The euro sign
        // adds a character of three bytes in UTF-8.
        ScopedLocale locale("C.UTF-8");
        ZERB::Exception wide(L"Gr\u00f6\u00dfe \u20ac", false);
        CPPUNIT_ASSERT_EQUAL(std::string("Gr\xc3\xb6\xc3\x9f"
                                         "e \xe2\x82\xac"),
                             std::string(wide.what()));
        ZERB::Exception narrow("Gr\xc3\xb6\xc3\x9f"
                               "e \xe2\x82\xac",
                               false);
        CPPUNIT_ASSERT(std::wstring(L"Gr\u00f6\u00dfe \u20ac") == narrow.whatW());
    }

    // The limit counts units of the converted text: bytes for what(), wide characters for whatW().
    // The cases lie above, at and just below it: 600 units become 511, while 511 and 510 stay
    // whole.
    void testLongTextsAreCutTo511Units()
    {
        ScopedLocale locale("C.UTF-8");
        struct Case
        {
            std::wstring wide;
            std::string expected;
        };
        const Case cases[] = {
            {std::wstring(600, L'a'), std::string(511, 'a')},
            {std::wstring(511, L'b'), std::string(511, 'b')},
            {std::wstring(510, L'c'), std::string(510, 'c')},
            // Two bytes each: 255 whole characters fit, the 256th would need bytes 511 and 512.
            {std::wstring(300, L'\u00e4'),
             [] {
                 std::string s;
                 // 255 characters of two bytes make 510 bytes, one short of the limit, so the cut
                 // never leaves half a character behind.
                 for (int i = 0; i < 255; ++i)
                     s += "\xc3\xa4";
                 return s;
             }()},
        };
        for (const Case& c : cases)
        {
            ZERB::TimeOutException e(c.wide.c_str(), false);
            CPPUNIT_ASSERT_EQUAL(c.expected, std::string(e.what()));
        }

        ZERB::Exception narrow(std::string(600, 'n').c_str(), false);
        // Text that is too long is shortened, not reported as invalid: the first 511 characters
        // are kept.
        CPPUNIT_ASSERT(std::wstring(511, L'n') == narrow.whatW());
        ZERB::Exception narrowFits(std::string(511, 'm').c_str(), false);
        CPPUNIT_ASSERT(std::wstring(511, L'm') == narrowFits.whatW());
    }

    void testEmptyMessageGivesEmptyTexts()
    {
        // An empty result must not be mistaken for a failed conversion, which would give the
        // invalid characters text instead.
        ZERB::Exception e("", false);
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(e.what()));
        CPPUNIT_ASSERT(std::wstring() == e.whatW());
    }

    void testCopyAndAssignmentKeepMessageAndCode()
    {
        ScopedLocale locale("C");
        const ZERB::UserException original(2, "session exists", false);
        const ZERB::UserException copy(original);
        CPPUNIT_ASSERT_EQUAL(2, copy.getErrorCode());
        CPPUNIT_ASSERT_EQUAL(std::string("session exists"), std::string(copy.what()));

        // Starts with another code and a wide message, so the assignment has to replace the code
        // and both forms of the text; whatever was left of "other" would show below.
        ZERB::UserException assigned(5, L"other", false);
        assigned = original;
        CPPUNIT_ASSERT_EQUAL(2, assigned.getErrorCode());
        CPPUNIT_ASSERT_EQUAL(std::string("session exists"), std::string(assigned.what()));
        CPPUNIT_ASSERT(std::wstring(L"session exists") == assigned.whatW());

        try
        {
            // Checks the code on an object that was really thrown, and through the constructor
            // that takes wide text.
            throw ZERB::UserException(2, L"wide", false);
        }
        catch (const ZERB::UserException& e)
        {
            CPPUNIT_ASSERT_EQUAL(2, e.getErrorCode());
        }
    }

    void testConvertedTextBelongsToTheCallingThread()
    {
        ScopedLocale locale("C");
        const ZERB::Exception mine(L"converted here", false);
        // The pointer is taken before the other thread converts its own message and is read again
        // after that thread has ended. If threads shared one buffer, it would then show "converted
        // there".
        const char* text = mine.what();

        const ZERB::Exception theirs(L"converted there", false);
        WhatOnOtherThread other(theirs);
        unsigned long handle = 0;
        CPPUNIT_ASSERT(Common::PlatformThread::Create(0, &other, &handle));
        // The join must come before text() is read, because the other thread writes that string,
        // and before this function returns, because the thread uses objects on this stack.
        Common::PlatformThread::Join(handle);

        CPPUNIT_ASSERT_EQUAL(std::string("converted there"), other.text());
        CPPUNIT_ASSERT_EQUAL(std::string("converted here"), std::string(text));
    }
};

SELFTEST_SUITE(ExceptionTest);
