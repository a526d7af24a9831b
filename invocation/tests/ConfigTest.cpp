/*
 * Checks a core's configuration object: its defaults, the JSON text it stores and loads, and the
 * values a core refuses to run with. Many tests compare whole stored texts, so a setting that
 * changes by mistake shows up even where no getter is called. Loading is lenient with unknown keys
 * and most values of a wrong type, which leave the setting alone. A text that is no JSON object is
 * refused as a whole, while an integer beyond 32 bits stops the load halfway and keeps what was
 * already set. Ranges are checked separately, by checkUsableByCore.
 */
#include "ZERB/core/Config.h"
#include "Common/CharSetConverter.h"
#include "Common/SmartPtr.h"
#include "ZERB/ICore.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "Json/Reader.h"
#include "Json/Value.h"

#include <cppunit/extensions/HelperMacros.h>

#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

using Common::SmartPtr;
using ZERB::IConfig;

namespace {

// standardConfig gives a new object with a reference count of 0; the smart pointer returned here
// becomes its first owner.
SmartPtr<IConfig> standard()
{
    return ZERB::ICore::standardConfig();
}

// The text holds the settings by key, so the tests also use it as a snapshot to compare two
// configurations.
std::string stored(const IConfig& config)
{
    std::ostringstream out;
    config.store(out);
    return out.str();
}

void load(IConfig& config, const std::string& text)
{
    std::istringstream in(text);
    config.load(in);
}

// The stored value of one key, as the JSON library reads it back.
Json::Value storedMember(const IConfig& config, const char* key)
{
    Json::Value root;
    CPPUNIT_ASSERT(Json::Reader().parse(stored(config), root));
    // Must come before the lookup: indexing a Json::Value that is not const adds a missing key as
    // null, which would hide that the key was never stored.
    CPPUNIT_ASSERT(root.isMember(key));
    return root[key];
}

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    // The reader's default features accept a bare value such as 5000 as a whole document, which
    // the table of expected values needs.
    CPPUNIT_ASSERT_MESSAGE(text, Json::Reader().parse(text, value));
    return value;
}

// The default character set depends on the locale the tests run in, so the expected texts ask for
// it instead of naming one.
std::string localeCharSet()
{
    std::string name;
    Common::CharSetConverter::getCurrentLocaleCharSet(name);
    return name;
}

} // namespace

class ConfigTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ConfigTest);
    CPPUNIT_TEST(testDefaultsAreStoredAsStyledTextInKeyOrder);
    CPPUNIT_TEST(testStoredSettingsLoadIntoAFreshConfiguration);
    CPPUNIT_TEST(testEachCallMakesANewConfiguration);
    CPPUNIT_TEST(testTextsWithoutSettingsChangeNothing);
    CPPUNIT_TEST(testTextsThatAreNotAConfigurationAreRefused);
    CPPUNIT_TEST(testMembersOfAnotherTypeAreIgnored);
    CPPUNIT_TEST(testIntegersOutsideThe32BitRangeStopTheLoadAfterEarlierRows);
    CPPUNIT_TEST(testCommentsAreAllowed);
    CPPUNIT_TEST(testCoreRefusesSettingsItCannotRunWith);
    CPPUNIT_TEST_SUITE_END();

public:
    void testDefaultsAreStoredAsStyledTextInKeyOrder()
    {
        // Keys are ordered by character code, capitals before small letters: "SSLAllowed" precedes
        // "SlaveRegisterTimeout", and the "reactor" and "socket" keys come after
        // "WebSocketAllowed". A new setting has to be added here at its place in that order. The
        // character set and SOMAXCONN are put in at run time because they differ between systems.
        const std::string expected = "{\n"
                                     "   \"ActiveCharSet\" : \"" +
                                     localeCharSet() +
                                     "\",\n"
                                     "   \"BinaryAllowed\" : true,\n"
                                     "   \"BinaryPacketBufferSize\" : 16384,\n"
                                     "   \"ClientIPv6PrefixLength\" : 64,\n"
                                     "   \"CoInitModel\" : -1,\n"
                                     "   \"ConnectTimeout\" : 15000,\n"
                                     "   \"DispatcherThreads\" : 3,\n"
                                     "   \"ForwardBufferSize\" : 1048576,\n"
                                     "   \"HeartbeatInvokeTimeout\" : 1000,\n"
                                     "   \"HeartbeatPollDelay\" : 30000,\n"
                                     "   \"InvocationTimeout\" : 5000,\n"
                                     "   \"JSONAllowed\" : true,\n"
                                     "   \"ResolveTasksInProgress\" : 0,\n"
                                     "   \"ResolveTasksPerAddress\" : 16,\n"
                                     "   \"SSLAllowed\" : true,\n"
                                     "   \"SlaveRegisterTimeout\" : 30000,\n"
                                     "   \"SlaveUnregisterTimeout\" : 5000,\n"
                                     "   \"SocketBufferSize\" : 0,\n"
                                     "   \"TCPAllowed\" : true,\n"
                                     "   \"WebSocketAllowed\" : true,\n"
                                     "   \"reactorCount\" : 1,\n"
                                     "   \"reactorDeadSocketCheckInterval\" : 5000,\n"
                                     "   \"reactorDeadSocketTimeout\" : 300000,\n"
                                     "   \"reactorSelectTimeout\" : 20,\n"
                                     "   \"socketBackingLog\" : " +
                                     std::to_string(SOMAXCONN) +
                                     ",\n"
                                     "   \"socketIpv6Only\" : false,\n"
                                     "   \"socketKeepAlive\" : true,\n"
                                     "   \"socketLinger\" : true,\n"
                                     "   \"socketReuseAddress\" : true,\n"
                                     "   \"socketTcpNoDelay\" : true\n"
                                     "}\n";
        // The comparison is exact, so it also fixes the indentation by three spaces, the spaces
        // around the colons and the final line break.
        CPPUNIT_ASSERT_EQUAL(expected, stored(*standard()));
    }

    void testStoredSettingsLoadIntoAFreshConfiguration()
    {
        SmartPtr<IConfig> source = standard();
        // Differs from the default of 30000, so the value read from fresh can only have come
        // through the text.
        source->setHeartbeatPollDelay(12345);
        SmartPtr<IConfig> fresh = standard();
        load(*fresh, stored(*source));
        CPPUNIT_ASSERT_EQUAL(12345, fresh->getHeartbeatPollDelay());
        CPPUNIT_ASSERT_EQUAL(-1, fresh->getCoInitModel());
        CPPUNIT_ASSERT_EQUAL(stored(*source), stored(*fresh));

        // Every setting, whatever its kind or where it is kept, survives the round trip.
        source->setActiveCharSet("LATIN1");
        source->setWebSocketAllowed(false);
        source->socket_setIpv6OnlyEnabled(true);
        source->socket_setBackingLog(77);
        // A negative timeout passes through store and load unchanged, as neither checks ranges.
        source->reactor_setSelectTimeout(-4);
        source->setDispatcherThreads(9);
        // Starts again from defaults, so that nothing left from the first load can stand in for a
        // value this load should set.
        fresh = standard();
        load(*fresh, stored(*source));
        CPPUNIT_ASSERT_EQUAL(std::string("LATIN1"), std::string(fresh->getActiveCharSet()));
        CPPUNIT_ASSERT(!fresh->isWebSocketAllowed() && fresh->socket_isIpv6OnlyEnabled());
        CPPUNIT_ASSERT_EQUAL(77, fresh->socket_getBackingLog());
        CPPUNIT_ASSERT_EQUAL(stored(*source), stored(*fresh));
    }

    void testEachCallMakesANewConfiguration()
    {
        // Held as a plain pointer at first so that the count can be read before an owner raises
        // it. From the next smart pointer on, first is valid as long as held lives.
        IConfig* first = ZERB::ICore::standardConfig();
        CPPUNIT_ASSERT_EQUAL(0, first->getRefCnt());
        SmartPtr<IConfig> held(first);
        SmartPtr<IConfig> second = standard();
        CPPUNIT_ASSERT(first != second.get());
        first->setInvocationTimeout(1);
        // The other object keeps the default of 5000, so the two share no state.
        CPPUNIT_ASSERT_EQUAL(5000, second->getInvocationTimeout());

        // The character set is a copy of the caller's text; null is refused.
        std::string name = "LATIN1";
        first->setActiveCharSet(name.c_str());
        // If the configuration had kept only the caller's pointer, this change could show through
        // in the getter.
        name = "changed";
        CPPUNIT_ASSERT_EQUAL(std::string("LATIN1"), std::string(first->getActiveCharSet()));
        CPPUNIT_ASSERT_THROW(first->setActiveCharSet(nullptr), ZERB::InvalidUseException);
        // The refused null must leave the earlier name in place.
        CPPUNIT_ASSERT_EQUAL(std::string("LATIN1"), std::string(first->getActiveCharSet()));
    }

    void testTextsWithoutSettingsChangeNothing()
    {
        SmartPtr<IConfig> reference = standard();
        // A value other than the default tells a load that changes nothing from one that resets
        // the settings.
        reference->setInvocationTimeout(77);
        // The last text has an unknown key and a known one in small letters; keys are matched with
        // their case, so InvocationTimeout stays at 77.
        for (const char* text : {"", "{}", "null", "{\"Unknown\" : 5, \"invocationtimeout\" : 1}"})
        {
            SmartPtr<IConfig> config = standard();
            config->setInvocationTimeout(77);
            load(*config, text);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(text, stored(*reference), stored(*config));
        }
        // A file that cannot be opened reads as an empty stream.
        SmartPtr<IConfig> config = standard();
        // The stream is in a failed state before load sees it. That must behave like the empty
        // text above and not throw.
        std::ifstream missing("no-such-folder/zerb-config.json");
        config->load(missing);
        CPPUNIT_ASSERT_EQUAL(stored(*standard()), stored(*config));
    }

    void testTextsThatAreNotAConfigurationAreRefused()
    {
        // Blanks alone are refused, although the empty text is accepted. The last three are valid
        // JSON but no objects, and they get the same error as broken syntax.
        for (const char* text :
             {"   ", "/* only a comment */", "{", "{\"InvocationTimeout\" : }", "[1, 2]", "42", "\"text\""})
        {
            SmartPtr<IConfig> config = standard();
            // Made anew for each text, so the count of one warning below belongs to this text
            // alone.
            selftest::LogCapture capture("ZERB.Exceptions.Core.InternalException");
            try
            {
                load(*config, text);
                // Throws CppUnit's own exception, which the handler below does not catch, so an
                // accepted text fails the test.
                CPPUNIT_FAIL(std::string("accepted: ") + text);
            }
            catch (const ZERB::InternalException& e)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("json parse error"), std::string(e.what()));
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(text, size_t(1), capture.count(log4cxx::Level::getWarn(), "json parse error"));
            // A refused text must not have set anything: the configuration still stores the
            // defaults.
            CPPUNIT_ASSERT_EQUAL(stored(*standard()), stored(*config));
        }
    }

    void testMembersOfAnotherTypeAreIgnored()
    {
        struct Case
        {
            const char* key;
            const char* member; // the JSON value loaded under key
            const char* stored; // what the setting holds afterwards, as JSON
        };
        // For an integer setting, strings, fractions, null, arrays and objects leave the default
        // of 5000. So does 1e3, which is read as a double although it is a whole number. Booleans
        // do convert, true to 1 and false to 0. The other way round nothing converts: 0 leaves
        // JSONAllowed true and 1 leaves socketIpv6Only false. Both ends of the 32-bit range are
        // still accepted.
        const Case cases[] = {
            {"InvocationTimeout", "\"5000\"", "5000"},
            {"InvocationTimeout", "2.5", "5000"},
            {"InvocationTimeout", "1e3", "5000"},
            {"InvocationTimeout", "null", "5000"},
            {"InvocationTimeout", "[1]", "5000"},
            {"InvocationTimeout", "{\"a\" : 1}", "5000"},
            {"InvocationTimeout", "true", "1"},
            {"InvocationTimeout", "false", "0"},
            {"InvocationTimeout", "-7", "-7"},
            {"InvocationTimeout", "2147483647", "2147483647"},
            {"InvocationTimeout", "-2147483648", "-2147483648"},
            // Beyond a long's range the JSON library reads a number as a double.
            {"InvocationTimeout", "9223372036854775808", "5000"},
            {"socketBackingLog", "true", "1"},
            {"reactorSelectTimeout", "12", "12"},
            {"JSONAllowed", "0", "true"},
            {"JSONAllowed", "\"false\"", "true"},
            {"JSONAllowed", "false", "false"},
            {"socketIpv6Only", "1", "false"},
            {"socketIpv6Only", "true", "true"},
            {"ActiveCharSet", "5", ""},
            {"ActiveCharSet", "null", ""},
            {"ActiveCharSet", "\"LATIN1\"", "\"LATIN1\""},
        };
        for (const Case& c : cases)
        {
            SmartPtr<IConfig> config = standard();
            // Builds a text with one member; the first row gives {"InvocationTimeout" : "5000"},
            // with the number as a string.
            load(*config, std::string("{\"") + c.key + "\" : " + c.member + "}");
            // An empty expectation is the default character set.
            const Json::Value expected = *c.stored ? parsed(c.stored) : Json::Value(localeCharSet());
            const std::string label = std::string(c.key) + " = " + c.member;
            // The comparison of JSON values includes their type, so a setting stored as true would
            // not pass for an expected 1.
            CPPUNIT_ASSERT_MESSAGE(label, expected == storedMember(*config, c.key));
        }
    }

    void testIntegersOutsideThe32BitRangeStopTheLoadAfterEarlierRows()
    {
        // The first two lie one step outside the 32-bit range, and the last is the largest 64-bit
        // integer. The JSON library still reads these as integers, so they raise an error, whereas
        // the number one larger, used in the test above, becomes a double and is ignored.
        for (const char* outside : {"2147483648", "-2147483649", "999999999999999999", "9223372036854775807"})
        {
            SmartPtr<IConfig> config = standard();
            // SocketBufferSize stands before the bad value in the text and ConnectTimeout right
            // before it, so the asserts can tell the order of the text from the order in which
            // load works.
            const std::string text = std::string("{\"InvocationTimeout\" : 1, \"SocketBufferSize\" : 9, ") +
                                     "\"ConnectTimeout\" : 2, \"DispatcherThreads\" : " + outside + "}";
            try
            {
                load(*config, text);
                CPPUNIT_FAIL(std::string("accepted ") + outside);
            }
            catch (const std::runtime_error& e)
            {
                // The message names neither the key nor the value, so a caller cannot tell from it
                // which setting was out of range.
                CPPUNIT_ASSERT_EQUAL(std::string("long out of integer range"), std::string(e.what()));
            }
            // Rows before "DispatcherThreads" took their values, rows after it did not.
            CPPUNIT_ASSERT_EQUAL(1, config->getInvocationTimeout());
            CPPUNIT_ASSERT_EQUAL(2, config->getConnectTimeout());
            // The failing setting itself keeps its default of 3.
            CPPUNIT_ASSERT_EQUAL(3, config->getDispatcherThreads());
            // Stays at the default although the text gives 9 ahead of the bad value: load follows
            // its own order of keys, not that of the text. Nor is that order alphabetical, since
            // InvocationTimeout was set before DispatcherThreads failed.
            CPPUNIT_ASSERT_EQUAL(0, config->getSocketBufferSize());
        }
    }

    void testCommentsAreAllowed()
    {
        SmartPtr<IConfig> config = standard();
        // Puts comments before the object, after a member's comma and in front of a key. They need
        // an object to go with: a comment alone is refused, as tested above.
        load(*config, "// settings of the test\n/* before */ {\n  \"InvocationTimeout\" : 42, // after a member\n"
                      "  /* inside */ \"CoInitModel\" : -1\n}\n");
        CPPUNIT_ASSERT_EQUAL(42, config->getInvocationTimeout());
        CPPUNIT_ASSERT_EQUAL(-1, config->getCoInitModel());
    }

    void testCoreRefusesSettingsItCannotRunWith()
    {
        struct Case
        {
            // The lambdas in the table capture nothing, so they convert to this plain function
            // pointer.
            void (*set)(IConfig&);
            const char* text; // empty: accepted
        };
        // Refused values sit next to accepted ones to fix the limits: 0 is refused and 1 accepted
        // for DispatcherThreads, and 128 is the last prefix length accepted while 129 is refused.
        // ResolveTasksInProgress and reactorCount may be 0, so they are refused only from -1 down.
        const Case cases[] = {
            // clang-format off
            {[](IConfig&) {}, ""},
            {[](IConfig& c) { c.setDispatcherThreads(0); }, "invalid configuration: 'DispatcherThreads' is 0, it must be at least 1"},
            {[](IConfig& c) { c.setDispatcherThreads(-1); }, "invalid configuration: 'DispatcherThreads' is -1, it must be at least 1"},
            {[](IConfig& c) { c.setForwardBufferSize(0); }, "invalid configuration: 'ForwardBufferSize' is 0, it must be at least 1"},
            {[](IConfig& c) { c.setBinaryPacketBufferSize(-5); }, "invalid configuration: 'BinaryPacketBufferSize' is -5, it must be at least 1"},
            {[](IConfig& c) { c.setResolveTasksPerAddress(0); }, "invalid configuration: 'ResolveTasksPerAddress' is 0, it must be at least 1"},
            {[](IConfig& c) { c.setResolveTasksInProgress(-1); }, "invalid configuration: 'ResolveTasksInProgress' is -1, it must be at least 0"},
            {[](IConfig& c) { c.setClientIPv6PrefixLength(0); }, "invalid configuration: 'ClientIPv6PrefixLength' is 0, it must be from 1 to 128"},
            {[](IConfig& c) { c.setClientIPv6PrefixLength(129); }, "invalid configuration: 'ClientIPv6PrefixLength' is 129, it must be from 1 to 128"},
            {[](IConfig& c) { c.setDispatcherThreads(1); c.setForwardBufferSize(1); c.setBinaryPacketBufferSize(1); c.setResolveTasksPerAddress(1); c.setClientIPv6PrefixLength(1); }, ""},
            {[](IConfig& c) { c.setClientIPv6PrefixLength(128); }, ""},
            {[](IConfig& c) { c.reactor_setCount(-1); }, "invalid configuration: 'reactorCount' is -1, it must be at least 0"},
            {[](IConfig& c) { c.reactor_setCount(0); }, ""},
            // clang-format on
        };
        for (const Case& c : cases)
        {
            SmartPtr<IConfig> config = standard();
            // The setters take any of these values without complaint; the refusal comes from the
            // check that follows.
            c.set(*config);
            // Stays empty when nothing is thrown, so one comparison covers both kinds of row: a
            // missing refusal and an unexpected one each fail it.
            std::string refusal;
            try
            {
                // Called directly, so the rules are tested without starting a core for each row.
                ZERB::Config::checkUsableByCore(*config);
            }
            catch (const ZERB::InvalidUseException& e)
            {
                refusal = e.what();
            }
            CPPUNIT_ASSERT_EQUAL(std::string(c.text), refusal);
        }
    }
};

SELFTEST_SUITE(ConfigTest);
