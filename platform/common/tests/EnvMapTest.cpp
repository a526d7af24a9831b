/*
 * Checks a map of environment variables: how values are set and joined with colons, how a lookup
 * tells an empty value from a missing one, and how the map is written out as NAME=value strings. A
 * map built with false starts empty; one built with true copies the process's environment at that
 * moment and does not follow later changes.
 */
#include "Common/EnvMap.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class EnvMapTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(EnvMapTest);
    CPPUNIT_TEST(testSetPrependAppend);
    CPPUNIT_TEST(testGetTellsPresenceAndValue);
    CPPUNIT_TEST(testInheritedMapIsASnapshot);
    CPPUNIT_TEST_SUITE_END();

public:
    void testSetPrependAppend()
    {
        struct Case
        {
            const char* what;
            const char* present; // null: absent
            // A member pointer lets one loop drive all three operations with "new"; null marks the
            // row that sets an empty value instead.
            void (Common::EnvMap::*apply)(const std::string&, const std::string&);
            const char* expected;
        };
        // Joining puts a colon only between two non-empty parts: "/a:/b" becomes "new:/a:/b", but
        // "" becomes "new" and not "new:", since an empty element in a PATH-like list means the
        // current directory.
        const Case cases[] = {
            {"set absent", nullptr, &Common::EnvMap::set, "new"},
            {"set present", "old", &Common::EnvMap::set, "new"},
            {"set empty value", "old", nullptr, ""},
            {"prepend absent", nullptr, &Common::EnvMap::prepend, "new"},
            {"prepend empty", "", &Common::EnvMap::prepend, "new"},
            {"prepend present", "/a:/b", &Common::EnvMap::prepend, "new:/a:/b"},
            {"append absent", nullptr, &Common::EnvMap::append, "new"},
            {"append empty", "", &Common::EnvMap::append, "new"},
            {"append present", "/a:/b", &Common::EnvMap::append, "/a:/b:new"},
        };
        for (const Case& c : cases)
        {
            Common::EnvMap map(false);
            if (c.present)
                map.set("VAR", c.present);
            if (c.apply)
                (map.*c.apply)("VAR", "new");
            else
                map.set("VAR", "");
            // The leftover entry proves that the vector is replaced: appending to it would give a
            // size of 2.
            std::vector<std::string> variables{"stale"};
            map.asEnvVarVector(variables);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, size_t(1), variables.size());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string("VAR=") + c.expected, variables[0]);
        }
    }

    void testGetTellsPresenceAndValue()
    {
        Common::EnvMap map(false);
        map.set("EMPTY", "");
        // Only the first '=' of an entry separates name from value, so this one is written as
        // FULL=a=b and still reads back as "a=b".
        map.set("FULL", "a=b");
        std::string value = "untouched";
        CPPUNIT_ASSERT(!map.get("MISSING", value));
        // A miss leaves the caller's string alone, so a default put there beforehand survives.
        CPPUNIT_ASSERT_EQUAL(std::string("untouched"), value);
        CPPUNIT_ASSERT(map.get("EMPTY", value));
        CPPUNIT_ASSERT_EQUAL(std::string(), value);
        CPPUNIT_ASSERT(map.get("FULL", value));
        CPPUNIT_ASSERT_EQUAL(std::string("a=b"), value);

        std::vector<std::string> variables;
        map.asEnvVarVector(variables);
        CPPUNIT_ASSERT_EQUAL(size_t(2), variables.size());
        CPPUNIT_ASSERT_EQUAL(std::string("EMPTY="), variables[0]);
        CPPUNIT_ASSERT_EQUAL(std::string("FULL=a=b"), variables[1]);
    }

    void testInheritedMapIsASnapshot()
    {
        const char* name = "VELMO_ENVMAP_TEST";
        setenv(name, "before", 1);
        Common::EnvMap inherited(true);
        setenv(name, "after", 1);
        Common::EnvMap empty(false);
        // Removed before the first assertion, as a failing one throws and would leave the variable
        // set for later tests.
        unsetenv(name);

        std::string value;
        CPPUNIT_ASSERT(inherited.get(name, value));
        CPPUNIT_ASSERT_EQUAL(std::string("before"), value);
        CPPUNIT_ASSERT(!empty.get(name, value));
        std::vector<std::string> variables;
        empty.asEnvVarVector(variables);
        CPPUNIT_ASSERT(variables.empty());

        // Every variable of the process, each once.
        size_t count = 0;
        for (char** entry = environ; *entry; ++entry)
            ++count;
        inherited.asEnvVarVector(variables);
        // The extra one is the test variable, which the snapshot still holds and environ has lost:
        // 40 entries counted there mean 41 here.
        CPPUNIT_ASSERT_EQUAL(count + 1, variables.size());
    }
};

} // namespace

SELFTEST_SUITE(EnvMapTest);
