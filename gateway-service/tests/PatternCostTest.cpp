/*
 * Runs PatternCost::of over a table of expressions and checks its verdict on whether matching is
 * bounded, and the text it reports as required. Each row also carries a sample resource, so the
 * table proves its own expectations: boost has to accept the sample, and the required text has to
 * occur in it.
 */
#include "zerbsvc/PatternCost.h"

#include "selftest/SuiteRegistry.h"

#include <boost/regex.hpp>

#include <cppunit/extensions/HelperMacros.h>

#include <string>

namespace zerbsvc {

class PatternCostTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(PatternCostTest);
    CPPUNIT_TEST(testCostAndRequiredText);
    CPPUNIT_TEST_SUITE_END();

public:
    void testCostAndRequiredText()
    {
        struct Case
        {
            const char* expression;
            bool bounded;
            const char* required;
            const char* matched; // a resource the expression matches, which must hold required
        };
        // A part that may be absent ends the required text: "ab{0,3}c" yields "a", since "ac"
        // matches without a b, while "ab+c" yields "ab" because + demands one b. Top-level
        // alternatives yield nothing.
        const Case cases[] = {
            {"/?deny", true, "deny", "deny"},
            {"/?model/(?<project>[^/]+)", true, "model/", "/model/p1"},
            {"\\.rule", true, ".rule", ".rule"},
            {"[ab]+c?d", true, "d", "abd"},
            {"/x{2}y", true, "/x", "/xxy"},
            {"ab{0,3}c", true, "a", "ac"},
            {"ab+c", true, "ab", "abbbc"},
            {"/same|/z", true, "", "/z"},
            {"(?:/a)|b", true, "", "b"},
            {"a[]x]b", true, "a", "a]b"},
            // Backtracking: a repeated group that repeats or alternates, several unbounded
            // repetitions, too many repetitions, a back-reference.
            {"/?(a+)+b", false, "b", "/aab"},
            {"(x+x+)+y", false, "y", "xxy"},
            {"(a|b)*c", false, "c", "abc"},
            {"((ab)?c)*d", false, "d", "abcd"},
            {".*a.*b", false, "a", "xaxb"},
            {"a?b?c?d?e?", false, "", "ace"},
            {"(\\w+)-\\1", false, "-", "x-x"},
            // What the reading does not know counts as dear and requires nothing.
            {"(?=a)abc", false, "", "abc"},
            {"(?i)deny", false, "", "DENY"},
            {"a\\x41", false, "", "aA"},
            {"\\Qa.b\\E", false, "", "a.b"},
        };
        for (const Case& c : cases)
        {
            const PatternCost cost = PatternCost::of(c.expression);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.expression, c.bounded, cost.bounded);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.expression, std::string(c.required), cost.required);
            // regex_match wants the whole sample consumed, so a sample that merely contains a
            // match fails here.
            CPPUNIT_ASSERT_MESSAGE(c.expression,
                                   boost::regex_match(c.matched, boost::regex(c.expression, boost::regex::perl)));
            // An empty required text is found at position 0, so rows that require nothing pass
            // this check.
            CPPUNIT_ASSERT_MESSAGE(c.expression, std::string(c.matched).find(cost.required) != std::string::npos);
        }
    }
};

SELFTEST_SUITE(PatternCostTest);

} // namespace zerbsvc
