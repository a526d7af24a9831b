/*
 * Checks how ${name} references in a text are replaced and how the variable maps behind them
 * answer. The tests fill a VariableMap, chain it ahead of an environment map or a second
 * VariableMap, and either let VariableReplacer rewrite a string in place or call lookup directly.
 * Environment variables must be set before the EnvVariableMap is made, since it works on a copy. A
 * last test reads the captured log to see that a stored value stays out of it.
 */
#include "zerbsvc/VariableReplacer.h"
#include "zerbsvc/ChainedVariableMap.h"
#include "zerbsvc/EnvVariableMap.h"
#include "zerbsvc/VariableMap.h"

#include "Common/SmartPtr.h"

#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstdlib>
#include <string>

namespace zerbsvc {

namespace {

// Sets an environment variable for one test and puts the old state back.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied before setenv runs, which may invalidate the pointer from
        // getenv. m_had tells a variable that was unset from one that was empty, so the destructor
        // can unset the first and restore the second.
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

} // namespace

class VariableReplacerTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(VariableReplacerTest);
    CPPUNIT_TEST(testReplaceAll);
    CPPUNIT_TEST(testVariablesHideTheEnvironment);
    CPPUNIT_TEST(testVariableMap);
    CPPUNIT_TEST(testSetDoesNotLogTheValue);
    CPPUNIT_TEST_SUITE_END();

public:
    void testReplaceAll()
    {
        const ScopedEnv home("HOME", "/home/tester");
        // Serves the ${envHOME} case: the prefix is "env" plus any one character, so dropping
        // "envH" leaves the name OME.
        const ScopedEnv ome("OME", "ome-value");
        const Common::SmartPtr<VariableMap> variables(new VariableMap());
        variables->set("ListenAddress", "localhost");
        variables->set("ListenPort", "7542");
        variables->set("FolderName", "C:\\Program Files\\Velmo Models\\");
        variables->set("A", "1");
        // The value looks like a reference itself, to show that inserted text is not expanded
        // again.
        variables->set("Self", "${A}");
        variables->set("Empty", "");
        // The environment is copied when the map is made, after the variables above were set.
        const Common::SmartPtr<IVariableMap> environment(new EnvVariableMap());
        // The maps are declared before the chain and so outlive it.
        const ChainedVariableMap chain(variables.get(), environment.get());
        const VariableReplacer replacer;

        struct Case
        {
            const char* text;
            const char* expected;
        };
        // A reference runs from "${" to the first "}": in "${a${b}}" the name is "a${b", which is
        // unknown and becomes empty, and the last brace remains. An unclosed reference stays as
        // written. The prefix is accepted as env or Env but not as ENV.
        const Case cases[] = {
            {"tcp://${ListenAddress}:${ListenPort}", "tcp://localhost:7542"},
            {"Install into '${FolderName}' mista!", "Install into 'C:\\Program Files\\Velmo Models\\' mista!"},
            {"a${Nope}b", "ab"},
            {"x${}y", "xy"},
            {"no references here", "no references here"},
            {"${abc", "${abc"},
            {"", ""},
            {"${a${b}}", "}"},
            {"${Self}", "${A}"},
            {"$${A}", "$1"},
            {"${A}${A}-${A}", "11-1"},
            {"${Empty}|", "|"},
            {"${env.HOME}", "/home/tester"},
            {"${Env.HOME}", "/home/tester"},
            {"${env_HOME}", "/home/tester"},
            {"${ENV.HOME}", ""},
            {"${envHOME}", "ome-value"},
            {"${env}", ""},
            {"${env.}", ""},
            {"${ListenPort", "${ListenPort"},
            {"$ {A} {A} $A", "$ {A} {A} $A"},
            {"line\n${A}\n", "line\n1\n"},
        };
        for (const Case& c : cases)
        {
            // A fresh copy, because replaceAll changes its argument; the original text then labels
            // a failure.
            std::string text = c.text;
            replacer.replaceAll(text, chain);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.expected), text);
        }
    }

    void testVariablesHideTheEnvironment()
    {
        const ScopedEnv home("HOME", "/home/tester");
        const Common::SmartPtr<VariableMap> variables(new VariableMap());
        // An empty value still counts as found, so ${env.HOME} becomes nothing and the environment
        // is not asked. Names are case-sensitive, so ${Env.HOME} misses this entry and falls
        // through to the environment.
        variables->set("env.HOME", "");
        const Common::SmartPtr<IVariableMap> environment(new EnvVariableMap());
        const ChainedVariableMap chain(variables.get(), environment.get());
        std::string text = "[${env.HOME}][${Env.HOME}]";
        VariableReplacer().replaceAll(text, chain);
        CPPUNIT_ASSERT_EQUAL(std::string("[][/home/tester]"), text);
    }

    void testVariableMap()
    {
        const Common::SmartPtr<VariableMap> first(new VariableMap());
        const Common::SmartPtr<VariableMap> second(new VariableMap());
        first->set("Name", "one");
        // Setting a name again replaces its value, so "two" is expected below.
        first->set("Name", "two");
        second->set("Name", "hidden");
        second->set("Other", "other");
        const ChainedVariableMap chain(first.get(), second.get());

        std::string value = "untouched";
        // Differs from the stored name in case alone; a miss must leave the output string as it
        // was.
        CPPUNIT_ASSERT(!first->lookup("name", value));
        CPPUNIT_ASSERT_EQUAL(std::string("untouched"), value);
        CPPUNIT_ASSERT(chain.lookup("Name", value));
        CPPUNIT_ASSERT_EQUAL(std::string("two"), value);
        CPPUNIT_ASSERT(chain.lookup("Other", value));
        CPPUNIT_ASSERT_EQUAL(std::string("other"), value);
        // Reset because value still holds the last hit, which would hide a write made by the
        // failed lookup.
        value = "untouched";
        CPPUNIT_ASSERT(!chain.lookup("Nope", value));
        CPPUNIT_ASSERT_EQUAL(std::string("untouched"), value);
    }

    void testSetDoesNotLogTheValue()
    {
        // Made before the call to set, so that its message is captured.
        selftest::LogCapture capture("zerbsvc.VariableMap");
        const Common::SmartPtr<VariableMap> variables(new VariableMap());
        variables->set("LicenceKey", "s3cr3t");
        // The name is logged once with the value masked; the count of zero below covers the other
        // captured messages too.
        CPPUNIT_ASSERT_EQUAL(std::size_t(1), capture.count("set('LicenceKey', '***')"));
        CPPUNIT_ASSERT_EQUAL(std::size_t(0), capture.count("s3cr3t"));
    }
};

SELFTEST_SUITE(VariableReplacerTest);

} // namespace zerbsvc
