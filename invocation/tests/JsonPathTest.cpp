/*
 * Checks how JSON values are walked with iterators and addressed with path expressions. The
 * iterator tests cover order, keys, gaps in arrays and changes made through an iterator. The path
 * tests build small trees and follow the same steps in two ways: resolve() only looks and falls
 * back when a step finds nothing, while make() creates what is missing and throws when an existing
 * value has the wrong type.
 */
#include "selftest/SuiteRegistry.h"
#include "Json/Path.h"
#include "Json/Value.h"
#include "Json/ValueIterator.h"

#include <cppunit/extensions/HelperMacros.h>

#include <stdexcept>
#include <string>
#include <vector>

class JsonPathTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(JsonPathTest);
    CPPUNIT_TEST(testScalarHasNullIterators);
    CPPUNIT_TEST(testObjectIterationInNameOrder);
    CPPUNIT_TEST(testSparseArrayIteration);
    CPPUNIT_TEST(testIteratorsChangeAndWalkBack);
    CPPUNIT_TEST(testPathsResolve);
    CPPUNIT_TEST(testPlaceholdersTakeArgumentsInOrder);
    CPPUNIT_TEST(testMakeCreatesTheSteps);
    CPPUNIT_TEST_SUITE_END();

public:
    void testScalarHasNullIterators()
    {
        const Json::Value number(5);
        // A value without children gives an empty range, so a loop over it simply runs zero times
        // and needs no type check first.
        CPPUNIT_ASSERT(number.begin() == number.end());
        CPPUNIT_ASSERT_EQUAL(0l, static_cast<long>(number.end() - number.begin()));
        Json::Value empty(Json::typeArray);
        CPPUNIT_ASSERT(empty.begin() == empty.end());
        CPPUNIT_ASSERT(Json::ValueIterator() == Json::ValueIterator());
    }

    void testObjectIterationInNameOrder()
    {
        // Starts as null and becomes an object with the first access by name.
        Json::Value object;
        object["b"] = 1;
        object["a"] = 2;
        object["B"] = 3;
        std::vector<std::string> names;
        // The const reference selects the const begin() and end().
        const Json::Value& constObject = object;
        for (Json::ValueConstIterator it = constObject.begin(); it != constObject.end(); ++it)
        {
            names.push_back(it.memberName());
            CPPUNIT_ASSERT(it.key().isString());
            CPPUNIT_ASSERT_EQUAL(std::string(it.memberName()), it.key().asString());
            // The largest 32-bit number stands for "no index", since members of an object have
            // only names.
            CPPUNIT_ASSERT_EQUAL(4294967295u, it.index());
        }
        // Names are ordered by character code, not alphabetically or by insertion: B is 66, a is
        // 97, b is 98.
        CPPUNIT_ASSERT((names == std::vector<std::string>{"B", "a", "b"}));
        CPPUNIT_ASSERT_EQUAL(3l, static_cast<long>(constObject.end() - constObject.begin()));
        CPPUNIT_ASSERT_EQUAL(3, (*constObject.begin()).asInt());
    }

    void testSparseArrayIteration()
    {
        Json::Value array;
        // Storing at index 5 leaves 0 to 4 without an element. The loop visits only what is
        // stored, so it runs once, and index() gives 5, not the position in the walk.
        array[5] = "five";
        int visited = 0;
        for (Json::ValueIterator it = array.begin(); it != array.end(); ++it)
        {
            ++visited;
            CPPUNIT_ASSERT_EQUAL(5u, it.index());
            CPPUNIT_ASSERT(it.key() == Json::Value(5));
            CPPUNIT_ASSERT_EQUAL(std::string(), std::string(it.memberName()));
            CPPUNIT_ASSERT_EQUAL(std::string("five"), it->asString());
        }
        CPPUNIT_ASSERT_EQUAL(1, visited);
    }

    void testIteratorsChangeAndWalkBack()
    {
        Json::Value array;
        for (int i = 0; i < 3; ++i)
            array.append(i);
        // Assigning through the iterator changes the array itself: 0, 1, 2 become 0, 10, 20.
        for (Json::ValueIterator it = array.begin(); it != array.end(); ++it)
            *it = it->asInt() * 10;
        Json::ValueIterator last = array.end();
        --last;
        CPPUNIT_ASSERT_EQUAL(20, last->asInt());
        // A changing iterator converts to a read-only one and keeps its position; it is a copy, so
        // moving last afterwards does not move it.
        Json::ValueConstIterator readOnly = last;
        CPPUNIT_ASSERT_EQUAL(2u, readOnly.index());
        last--;
        CPPUNIT_ASSERT_EQUAL(10, (*last).asInt());
        CPPUNIT_ASSERT_EQUAL(1l, static_cast<long>(last - array.begin()));
    }

    void testPathsResolve()
    {
        Json::Value root;
        root["a"]["b"] = "ab";
        root["list"][2] = "two";
        // A separate root, because a path that begins with an index needs an array to start from.
        Json::Value array;
        array[2] = 7;
        const Json::Value fallback("fallback");

        CPPUNIT_ASSERT_EQUAL(std::string("ab"), Json::Path("a.b").resolve(root).asString());
        // Leading, doubled and trailing dots add no steps.
        CPPUNIT_ASSERT_EQUAL(std::string("ab"), Json::Path(".a..b.").resolve(root).asString());
        CPPUNIT_ASSERT_EQUAL(7, Json::Path("[2]").resolve(array).asInt());
        CPPUNIT_ASSERT_EQUAL(std::string("two"), Json::Path("list[2]").resolve(root).asString());
        // Addresses are compared to show that a failed search returns the shared null value
        // itself. It ends at "missing", and "deeper" does no further harm.
        CPPUNIT_ASSERT(&Json::Path("a.missing.deeper").resolve(root) == &Json::Value::null);
        // A step on a value of another type finds nothing.
        CPPUNIT_ASSERT(&Json::Path("a.b.c").resolve(root) == &Json::Value::null);
        CPPUNIT_ASSERT(&Json::Path("a[0]").resolve(root) == &Json::Value::null);

        CPPUNIT_ASSERT(Json::Path("x").resolve(array, fallback) == fallback);
        // Storing at index 2 made the size 3, so index 3 is outside and yields the fallback, while
        // index 1 below is inside and yields null.
        CPPUNIT_ASSERT(Json::Path("[3]").resolve(array, fallback) == fallback);
        CPPUNIT_ASSERT(Json::Path("[1]").resolve(array, fallback).isNull()); // inside the size, not stored
        CPPUNIT_ASSERT(Json::Path("a.b").resolve(root, fallback) == Json::Value("ab"));
        CPPUNIT_ASSERT(Json::Path("a.zz").resolve(root, fallback) == fallback);
        // A path without steps leads to the root itself.
        CPPUNIT_ASSERT(Json::Path("").resolve(root, fallback) == root);
        // An index beyond every array is simply not found.
        CPPUNIT_ASSERT(&Json::Path("[99999999999999999999999]").resolve(array) == &Json::Value::null);
    }

    void testPlaceholdersTakeArgumentsInOrder()
    {
        Json::Value root;
        root["x"][3] = "x3";
        root["y"] = "y";
        // The first placeholder takes "x" as a name, the second takes 3 as an index, which leads
        // to root["x"][3].
        CPPUNIT_ASSERT_EQUAL(std::string("x3"), Json::Path("%.[%]", std::string("x"), 3ul).resolve(root).asString());
        CPPUNIT_ASSERT_EQUAL(std::string("x3"),
                             Json::Path("%[%]", "x", Json::PathArgument(3ul)).resolve(root).asString());
        // A placeholder whose argument is missing or of the other kind adds no step.
        CPPUNIT_ASSERT(Json::Path("%", 3ul).resolve(root) == root);
        CPPUNIT_ASSERT(Json::Path("[%]").resolve(root) == root);
        // The index placeholder uses up "x" although it cannot apply it, so the name placeholder
        // gets "y". If the unsuitable argument were kept, the result would be the array under "x".
        CPPUNIT_ASSERT(Json::Path("[%].%", "x", "y").resolve(root) == Json::Value("y"));
    }

    void testMakeCreatesTheSteps()
    {
        Json::Value root;
        // Begins with a null root: each step turns the value it meets into the needed object or
        // array. Index 1 gives the array a size of 2.
        Json::Path("a.b[1]").make(root) = 5;
        CPPUNIT_ASSERT_EQUAL(5, root["a"]["b"][1].asInt());
        CPPUNIT_ASSERT_EQUAL(2ul, root["a"]["b"].size());
        Json::Value& again = Json::Path("a.b[1]").make(root);
        // Existing steps are followed, not replaced, so the second call returns the very same
        // element.
        CPPUNIT_ASSERT(&again == &root["a"]["b"][1]);
        // "b" is already an array, so a step by name cannot be made without destroying it;
        // resolve() would merely find nothing here.
        CPPUNIT_ASSERT_THROW(Json::Path("a.b.c").make(root), std::runtime_error);
    }
};

SELFTEST_SUITE(JsonPathTest);
