/*
 * Checks Json::Value through its public interface: construction, string storage, sparse arrays,
 * ordered members, conversions, comparison, comments and the refusal of wrong types. Each test
 * builds its own values and the fixture holds no data, so the tests do not depend on the order
 * they run in. Larger sets of inputs stand in tables of labelled cases that one loop walks, so a
 * failure names its case. Two helpers turn a thrown std::runtime_error into text, which lets a
 * test compare the exact message like any other string. Many checks compare addresses instead of
 * contents, to tell a shared or borrowed object from an equal copy.
 */
#include "selftest/SuiteRegistry.h"
#include "Json/Value.h"
#include "Json/ValueIterator.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The result of a conversion as text: the number, or "throws: <message>".
std::string outcome(const std::function<double()>& conversion)
{
    try
    {
        // Whatever the accessor returns, byte, short, int or long, is widened to double here, so
        // one table can hold conversions to different types.
        double result = conversion();
        // The cast drops the fraction, so the suffix records that there was one: 2.5 gives
        // "2+frac" and 254.0 gives "254". Without it an accessor that failed to truncate would
        // look the same as one that did.
        return std::to_string(static_cast<long long>(result)) + (result == std::floor(result) ? "" : "+frac");
    }
    catch (const std::runtime_error& error)
    {
        // Only std::runtime_error becomes text. An exception of another type leaves the helper and
        // fails the test, so the kind of exception is checked along with its message.
        return std::string("throws: ") + error.what();
    }
}

// Runs an operation that is expected to be refused and returns the message of the refusal.
std::string throwsText(const std::function<void()>& operation)
{
    try
    {
        operation();
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    // A fixed text for the case that nothing was thrown: it differs from the expected messages, so
    // a missing refusal fails the comparison and shows up in the report.
    return "no exception";
}

} // namespace

class JsonValueTest : public CppUnit::TestFixture
{
    // A test runs only when it is named in this block. A method added below without its
    // CPPUNIT_TEST line compiles but is not run.
    CPPUNIT_TEST_SUITE(JsonValueTest);
    CPPUNIT_TEST(testConstructionFromTypeCode);
    CPPUNIT_TEST(testEmptyStringWithoutText);
    CPPUNIT_TEST(testStringIsCutAtNul);
    CPPUNIT_TEST(testStaticStringIsNotCopiedUntilTheValueIs);
    CPPUNIT_TEST(testSparseArrayAndResize);
    CPPUNIT_TEST(testMembersAreKeptInByteOrder);
    CPPUNIT_TEST(testManyMembersAndElementsInAnyOrder);
    CPPUNIT_TEST(testAppendTakesAnElementOfTheSameArray);
    CPPUNIT_TEST(testMemberHoldingNullIsAMember);
    CPPUNIT_TEST(testConversionsAndRanges);
    CPPUNIT_TEST(testIsConvertibleTo);
    CPPUNIT_TEST(testEqualityNeedsTheSameType);
    CPPUNIT_TEST(testOrdering);
    CPPUNIT_TEST(testAssignmentKeepsOwnComments);
    CPPUNIT_TEST(testCommentMustStartWithSlash);
    CPPUNIT_TEST(testWrongTypeAccessors);
    CPPUNIT_TEST(testIndexBeyondKeyRangeIsRefused);
    CPPUNIT_TEST_SUITE_END();

public:
    // A value built from a bare type code must hold the zero of that type: 0, false, no text or no
    // entries.
    void testConstructionFromTypeCode()
    {
        struct Case
        {
            Json::ValueType type;
            const char* asString; // or nullptr when asString throws
            // A negative number means that asDouble is not checked, as for string, array and
            // object. Zero is the real expectation for the other types.
            double asDouble;
            bool asBool;
        };
        const Case cases[] = {
            {Json::typeNull, "", 0.0, false},         {Json::typeByte, nullptr, 0.0, false},
            {Json::typeShort, nullptr, 0.0, false},   {Json::typeInt, nullptr, 0.0, false},
            {Json::typeLong, nullptr, 0.0, false},    {Json::typeFloat, nullptr, 0.0, false},
            {Json::typeDouble, nullptr, 0.0, false},  {Json::typeString, "", -1.0, false},
            {Json::typeBoolean, "false", 0.0, false}, {Json::typeArray, nullptr, -1.0, false},
            {Json::typeObject, nullptr, -1.0, false},
        };
        for (const Case& c : cases)
        {
            Json::Value value(c.type);
            // The loop has a single set of assertions for all rows, so the type code in the
            // message is what tells which row failed.
            const std::string label = "type " + std::to_string(c.type);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.type, value.type());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.asBool, value.asBool());
            // Size counts array elements and members, so it is 0 for scalars as well as for empty
            // containers.
            CPPUNIT_ASSERT_MESSAGE(label, value.size() == 0);
            // Null and string give an empty text and a boolean gives its word, while numbers and
            // containers refuse to become a string.
            if (c.asString)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string(c.asString), value.asString());
            else
                CPPUNIT_ASSERT_THROW_MESSAGE(label, value.asString(), std::runtime_error);
            if (c.asDouble >= 0)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, c.asDouble, value.asDouble());
        }
        CPPUNIT_ASSERT(Json::Value(Json::typeObject).empty());
        CPPUNIT_ASSERT(Json::Value(Json::typeNull).empty());
        // A number is not empty although its size is 0: empty() holds for null and for containers
        // without entries.
        CPPUNIT_ASSERT(!Json::Value(0).empty());
        // Null counts as both container types because a null value turns into either one on first
        // use. Most tests below rely on this when they index or append to a default Value.
        CPPUNIT_ASSERT(Json::Value().isArray() && Json::Value().isObject());
        // A boolean belongs to the integral and the numeric types.
        CPPUNIT_ASSERT(Json::Value(true).isIntegral() && Json::Value(true).isNumeric());
        // Being integral depends on the type and not on the number: 1.0 is whole but held as a
        // double.
        CPPUNIT_ASSERT(!Json::Value(1.0).isIntegral() && Json::Value(1.0f).isNumeric());
    }

    // A string value can exist without any text. asString hides the difference by giving an empty
    // string, but asCString, equality and ordering show it.
    void testEmptyStringWithoutText()
    {
        Json::Value empty(Json::typeString);
        CPPUNIT_ASSERT_EQUAL(std::string(), empty.asString());
        CPPUNIT_ASSERT(empty.asCString() == nullptr);
        CPPUNIT_ASSERT(!empty.asBool());
        // Two absent texts must compare equal, so the comparison has to handle null pointers on
        // both sides before it looks at characters.
        CPPUNIT_ASSERT(empty == Json::Value(Json::typeString));
        CPPUNIT_ASSERT(empty.isConvertibleTo(Json::typeNull));
        // An absent text sorts before, and differs from, a present empty one.
        CPPUNIT_ASSERT(empty != Json::Value(""));
        CPPUNIT_ASSERT(empty < Json::Value(""));
        // A null char pointer gives the same state as the bare type code and not a null value.
        CPPUNIT_ASSERT(Json::Value(static_cast<const char*>(nullptr)) == empty);
        // asCString does not throw on another type, unlike asString: it returns a null pointer,
        // which callers must check for.
        CPPUNIT_ASSERT(Json::Value(1).asCString() == nullptr);
    }

    void testStringIsCutAtNul()
    {
        // The length of 4 is needed to get the NUL into the std::string at all. The value then
        // keeps what stands before the first NUL, so "c" is lost and the result equals "ab".
        Json::Value value(std::string("ab\0c", 4));
        CPPUNIT_ASSERT_EQUAL(std::string("ab"), value.asString());
        CPPUNIT_ASSERT(value == Json::Value("ab"));
        const char text[] = "xyz";
        // The two pointers form a half-open range: text + 2 points at "z", which is left out.
        CPPUNIT_ASSERT_EQUAL(std::string("xy"), Json::Value(text, text + 2).asString());
    }

    void testStaticStringIsNotCopiedUntilTheValueIs()
    {
        static const char text[] = "static text";
        Json::Value value{Json::StaticString(text)};
        // The addresses are compared and not the characters. The value borrows the caller's array,
        // so that array must outlive it, which is why the text here is static.
        CPPUNIT_ASSERT(value.asCString() == text);
        Json::Value copy(value);
        // Copying makes the copy own its characters, so it no longer depends on the lifetime of
        // the borrowed text.
        CPPUNIT_ASSERT(copy.asCString() != text);
        CPPUNIT_ASSERT(copy == value);

        Json::Value object;
        object[Json::StaticString(text)] = 1;
        // A StaticString used as a member name is borrowed in the same way: the key points at the
        // caller's array.
        CPPUNIT_ASSERT(object.begin().key().asCString() == text);
        object["other"] = 2;
        CPPUNIT_ASSERT(object.begin().key().asCString() != std::string("other").c_str());
    }

    // An array stores only the elements that were set. Its size is the highest stored index plus
    // one, and the gaps below read as null.
    void testSparseArrayAndResize()
    {
        Json::Value array(Json::typeArray);
        array[5] = 1;
        CPPUNIT_ASSERT_EQUAL(6ul, array.size());
        // An index is valid when it is below the size, whether or not an element is stored there:
        // 2 is a gap and valid, while 6 equals the size and is not.
        CPPUNIT_ASSERT(array.isValidIndex(2));
        CPPUNIT_ASSERT(!array.isValidIndex(6));
        // Reading must go through a const reference to leave gaps alone. The const operator
        // returns the shared Json::Value::null for a gap, while the non-const one creates an
        // element.
        const Json::Value& constArray = array;
        CPPUNIT_ASSERT(&constArray[2] == &Json::Value::null);
        // Every integer type indexes the same element.
        CPPUNIT_ASSERT(&array[5] == &array[5u]);
        CPPUNIT_ASSERT(&array[5u] == &array[5ul]);
        CPPUNIT_ASSERT_EQUAL(1, constArray[5u].asInt());
        // Shrinking removes the elements from index 3 on, here the one at 5. As the size follows
        // the highest element left, it becomes 0 and not 3.
        array.resize(3);
        CPPUNIT_ASSERT_EQUAL(0ul, array.size());

        Json::Value grown;
        // Growing stores one null element at the last index, 3, which is enough to make the size
        // 4. The null value also becomes an array on the way.
        grown.resize(4);
        CPPUNIT_ASSERT(grown.type() == Json::typeArray);
        CPPUNIT_ASSERT_EQUAL(4ul, grown.size());
        // The distance between the iterators counts stored elements, so it is 1 here while the
        // size is 4.
        CPPUNIT_ASSERT_EQUAL(1l, static_cast<long>(grown.end() - grown.begin()));
        CPPUNIT_ASSERT_EQUAL(3u, grown.begin().index());

        Json::Value dense;
        // append returns the element it stored, which is checked here, and puts it at the index
        // equal to the current size: 0, 1, 2, 3, 4.
        for (int i = 0; i < 5; ++i)
            CPPUNIT_ASSERT_EQUAL(i, dense.append(i).asInt());
        // Here the elements 2, 3 and 4 go and the one at index 1 stays, so this time the size does
        // equal the requested number.
        dense.resize(2);
        CPPUNIT_ASSERT_EQUAL(2ul, dense.size());
        CPPUNIT_ASSERT_EQUAL(1, dense[1].asInt());
        // Resizing to 0 empties the array but does not turn it back into null.
        dense.resize(0);
        CPPUNIT_ASSERT(dense.type() == Json::typeArray && dense.empty());
    }

    // Names are ordered by their bytes and not by insertion or alphabet: "B" is 0x42 and comes
    // before "a", 0x61.
    void testMembersAreKeptInByteOrder()
    {
        Json::Value object;
        object["b"] = 1;
        object["a"] = 2;
        object[std::string("B")] = 3;
        const std::vector<std::string> expected{"B", "a", "b"};
        CPPUNIT_ASSERT(expected == object.getMemberNames());
        CPPUNIT_ASSERT_EQUAL(3ul, object.size());
        // Null is treated as an object without members, so asking it for names or removing one is
        // not refused as it is for a number.
        CPPUNIT_ASSERT(Json::Value().getMemberNames().empty());

        // The removed value is handed back to the caller. A missing name gives null, so the result
        // alone cannot tell a missing member from one that held null.
        Json::Value removed = object.removeMember("a");
        CPPUNIT_ASSERT_EQUAL(2, removed.asInt());
        CPPUNIT_ASSERT(!object.isMember("a"));
        CPPUNIT_ASSERT(object.removeMember("missing").isNull());
        CPPUNIT_ASSERT(Json::Value().removeMember("a").isNull());
        // clear() drops the members but keeps the type.
        object.clear();
        CPPUNIT_ASSERT(object.type() == Json::typeObject && object.empty());
    }

    // Entries are kept in one block in key order, which insertions anywhere, removals and copies must
    // leave sorted, with every value under its own key.
    void testManyMembersAndElementsInAnyOrder()
    {
        const int count = 1000;
        std::vector<int> order;
        // 7919 shares no factor with 1000, so the remainders run through 0 to 999 without a
        // repeat: 0, 919, 838, 757 and so on. Insertions therefore fall at the front, in the
        // middle and at the end.
        for (int i = 0; i < count; ++i)
            order.push_back(static_cast<int>((i * 7919L) % count)); // every number once, scattered
        auto name = [](int i) { return "member-" + std::to_string(i); };

        Json::Value object;
        Json::Value sparse;
        for (int i : order)
        {
            object[name(i)] = i;
            sparse[static_cast<unsigned>(2 * i)] = i; // only even indexes exist
        }
        // Removes 334 of the 1000 members, from 0 to 999 in steps of 3, and checks that each
        // removal hands back the value stored under that name.
        for (int i = 0; i < count; i += 3)
            CPPUNIT_ASSERT_EQUAL(i, object.removeMember(name(i)).asInt());

        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i)
            if (i % 3 != 0)
                expected.push_back(name(i));
        // The expected names were collected in number order but the object orders them as text,
        // where "member-10" comes before "member-2".
        std::sort(expected.begin(), expected.end());
        // The copy is made after the removals, so that it has to reproduce a block that has
        // already been worked on from all sides.
        const Json::Value copy(object);
        // The cast gives both list entries the same type. Without it one would be a pointer to
        // non-const and the element type of the list could not be deduced.
        for (const Json::Value* value : {static_cast<const Json::Value*>(&object), &copy})
        {
            CPPUNIT_ASSERT(expected == value->getMemberNames());
            std::size_t at = 0;
            for (Json::Value::const_iterator it = value->begin(); it != value->end(); ++it, ++at)
            {
                CPPUNIT_ASSERT_EQUAL(expected[at], std::string(it.memberName()));
                // "member-" has 7 characters, so the rest of the name is the number that was
                // stored with it. This catches a value that ended up under a neighbour's key.
                CPPUNIT_ASSERT_EQUAL(std::stoi(expected[at].substr(7)), it->asInt());
            }
            CPPUNIT_ASSERT_EQUAL(expected.size(), at);
            // 0 was removed as a multiple of 3, while 998 leaves a remainder of 2 and must still
            // be found.
            CPPUNIT_ASSERT(!value->isMember(name(0)) && (*value)[name(count - 2)].asInt() == count - 2);
        }
        CPPUNIT_ASSERT(copy == object);

        // The highest index is 2 * 999 = 1998, so the size is 1999 although only 1000 elements are
        // stored.
        CPPUNIT_ASSERT_EQUAL(static_cast<unsigned long>(2 * count - 1), sparse.size());
        CPPUNIT_ASSERT_EQUAL(static_cast<long>(count), static_cast<long>(sparse.end() - sparse.begin()));
        unsigned next = 0;
        // Iteration skips the gaps, so the index moves by 2 at each step and the value is half the
        // index.
        for (Json::Value::const_iterator it = sparse.begin(); it != sparse.end(); ++it, next += 2)
            CPPUNIT_ASSERT(it.index() == next && it->asInt() == static_cast<int>(next / 2));
        const Json::Value& constSparse = sparse;
        CPPUNIT_ASSERT(&constSparse[7] == &Json::Value::null && constSparse[8].asInt() == 4);
        sparse[7] = 70; // fills a gap
        // Index 8 is already stored, so nothing is added at the end. The elements from 10 on are
        // removed and the one just put at 7 survives.
        sparse.resize(9);
        CPPUNIT_ASSERT_EQUAL(9ul, sparse.size());
        CPPUNIT_ASSERT_EQUAL(6l, static_cast<long>(sparse.end() - sparse.begin())); // 0, 2, 4, 6, 7, 8
        CPPUNIT_ASSERT_EQUAL(70, constSparse[7].asInt());
    }

    void testAppendTakesAnElementOfTheSameArray()
    {
        Json::Value array;
        for (int i = 0; i < 4; ++i) // a full block: the next element moves every one
            array.append(Json::Value("element " + std::to_string(i)));
        // The argument refers to an element inside the array that is about to grow. append must
        // secure the value before it moves the elements, or it would read from storage that is
        // already given up.
        array.append(array[0]);
        // The same with a move: the text ends up at index 5 and the element it came from is left
        // as null, still counted in the size.
        array.append(std::move(array[1]));
        CPPUNIT_ASSERT_EQUAL(6ul, array.size());
        CPPUNIT_ASSERT_EQUAL(std::string("element 0"), array[4].asString());
        CPPUNIT_ASSERT_EQUAL(std::string("element 1"), array[5].asString());
        CPPUNIT_ASSERT(array[1].isNull());
    }

    // A stored null and an absent entry read alike through the const operator. isMember and get
    // are what tell them apart.
    void testMemberHoldingNullIsAMember()
    {
        Json::Value object;
        object["present"] = Json::Value();
        const Json::Value fallback("fallback");
        CPPUNIT_ASSERT(object.isMember("present"));
        // get falls back only when the member is absent, so a stored null is returned as it is.
        CPPUNIT_ASSERT(object.get("present", fallback).isNull());
        CPPUNIT_ASSERT(object.get("missing", fallback) == fallback);
        CPPUNIT_ASSERT(!object.isMember("missing"));
        CPPUNIT_ASSERT(!Json::Value().isMember("missing"));

        Json::Value array;
        // Index 1 now holds a stored null and index 0 is a gap, so only the lookup of 0 gives the
        // fallback.
        array[1] = Json::Value();
        CPPUNIT_ASSERT(array.get(1ul, fallback).isNull());
        CPPUNIT_ASSERT(array.get(0ul, fallback) == fallback);
    }

    // The upper limit of long needs care: 2^63 - 1 has no exact double and rounds up to 2^63, so
    // comparing a double with "greater than the maximum" would let 2^63 through. The 2^63 cases
    // pin this, while -2^63 is exact and must be accepted; divided by 1024 it is -2^53, or
    // -9007199254740992.
    void testConversionsAndRanges()
    {
        using Json::Value;
        // Comparisons with NaN are false, so a range check that only asks "below the minimum or
        // above the maximum" would accept it. Each integer accessor has a case for that.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        struct Case
        {
            const char* label;
            std::function<double()> conversion;
            // The texts match the messages letter for letter, including "Double" and "Float" with
            // a capital for long and "integer" for int. Rewording a message means changing this
            // table.
            std::string expected;
        };
        // A short accepts -128 to 255 as a byte and wraps the negative part, so -1 gives 255 and
        // -128 gives 128, while an int of -1 is refused. Fractions are cut toward zero only after
        // the range check on the whole number: 254.9 gives 254, but 255.5 and -0.5 are refused
        // although cutting them would give 255 and 0.
        const Case cases[] = {
            {"short -1 as byte", [] { return Value(short(-1)).asByte(); }, "255"},
            {"short -128 as byte", [] { return Value(short(-128)).asByte(); }, "128"},
            {"short -129 as byte", [] { return Value(short(-129)).asByte(); }, "throws: short out of byte range"},
            {"short 256 as byte", [] { return Value(short(256)).asByte(); }, "throws: short out of byte range"},
            {"int 256 as byte", [] { return Value(256).asByte(); }, "throws: int out of byte range"},
            {"int -1 as byte", [] { return Value(-1).asByte(); }, "throws: int out of byte range"},
            {"long 255 as byte", [] { return Value(255l).asByte(); }, "255"},
            {"long 256 as byte", [] { return Value(256l).asByte(); }, "throws: long out of byte range"},
            {"float 255.5 as byte", [] { return Value(255.5f).asByte(); }, "throws: float out of byte range"},
            {"double 254.9 as byte", [] { return Value(254.9).asByte(); }, "254"},
            {"double -0.5 as byte", [] { return Value(-0.5).asByte(); }, "throws: double out of byte range"},
            {"int 40000 as short", [] { return Value(40000).asShort(); }, "throws: int out of short range"},
            {"long -32769 as short", [] { return Value(-32769l).asShort(); }, "throws: long out of short range"},
            {"float -32768 as short", [] { return Value(-32768.0f).asShort(); }, "-32768"},
            {"double 32767.5 as short", [] { return Value(32767.5).asShort(); }, "throws: double out of short range"},
            {"float 40000 as short", [] { return Value(40000.0f).asShort(); }, "throws: float out of short range"},
            {"long 2^31 as int", [] { return Value(2147483648l).asInt(); }, "throws: long out of integer range"},
            {"float 2^31 as int", [] { return Value(2147483648.0f).asInt(); }, "throws: float out of integer range"},
            {"double 2147483647 as int", [] { return Value(2147483647.0).asInt(); }, "2147483647"},
            {"double -3.9 as int", [] { return Value(-3.9).asInt(); }, "-3"},
            {"double -2147483648.5 as int", [] { return Value(-2147483648.5).asInt(); },
             "throws: double out of integer range"},
            {"double 2^63 as long", [] { return Value(9223372036854775808.0).asLong(); },
             "throws: Double out of long range"},
            {"float 2^63 as long", [] { return Value(9223372036854775808.0f).asLong(); },
             "throws: Float out of long range"},
            {"double -2^63 as long", [] { return static_cast<double>(Value(-9223372036854775808.0).asLong() / 1024); },
             "-9007199254740992"},
            {"NaN as byte", [nan] { return Value(nan).asByte(); }, "throws: double out of byte range"},
            {"NaN as short", [nan] { return Value(nan).asShort(); }, "throws: double out of short range"},
            {"NaN as int", [nan] { return Value(nan).asInt(); }, "throws: double out of integer range"},
            {"NaN as long", [nan] { return Value(nan).asLong(); }, "throws: Double out of long range"},
            {"NaN float as long", [] { return Value(std::nanf("")).asLong(); }, "throws: Float out of long range"},
            {"true as byte", [] { return Value(true).asByte(); }, "1"},
            {"true as short", [] { return Value(true).asShort(); }, "1"},
            {"true as int", [] { return Value(true).asInt(); }, "1"},
            {"true as long", [] { return Value(true).asLong(); }, "1"},
            {"true as double", [] { return Value(true).asDouble(); }, "1"},
            {"null as long", [] { return Value().asLong(); }, "0"},
            {"float 2.5 as double", [] { return Value(2.5f).asDouble(); }, "2+frac"},
            {"string as byte", [] { return Value("1").asByte(); }, "throws: Type is not convertible to int"},
            {"string as int", [] { return Value("1").asInt(); }, "throws: Type is not convertible to int"},
            {"array as short", [] { return Value(Json::typeArray).asShort(); },
             "throws: Type is not convertible to int"},
            {"string as long", [] { return Value("1").asLong(); }, "throws: Type is not convertible to uint"},
            {"object as double", [] { return Value(Json::typeObject).asDouble(); },
             "throws: Type is not convertible to double"},
            {"string as float", [] { return Value("1").asFloat(); }, "throws: Type is not convertible to double"},
        };
        for (const Case& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.expected, outcome(c.conversion));

        // NaN is not equal to zero and therefore counts as true.
        CPPUNIT_ASSERT(Value(nan).asBool());
        CPPUNIT_ASSERT(!Value(0.0).asBool());
        CPPUNIT_ASSERT(Value("x").asBool() && !Value("").asBool());
        Value array;
        CPPUNIT_ASSERT(!array.asBool());
        // A container is true as soon as it has an entry, even if that entry is itself false, like
        // the 0 here.
        array.append(0);
        CPPUNIT_ASSERT(array.asBool());
        CPPUNIT_ASSERT_EQUAL(std::string("true"), Value(true).asString());
        CPPUNIT_ASSERT_EQUAL(std::string("Type is not convertible to string"), throwsText([] { Value(5).asString(); }));
        CPPUNIT_ASSERT_EQUAL(std::string("Type is not convertible to string"),
                             throwsText([] { Value(Json::typeObject).asString(); }));
        // A refused conversion leaves the value as it was.
        Value wide(70000);
        CPPUNIT_ASSERT_THROW(wide.asShort(), std::runtime_error);
        CPPUNIT_ASSERT(wide == Value(70000));
    }

    // The answer of isConvertibleTo does not predict what the accessors do. A long is reported as
    // convertible to string although asString refuses it, and a short of -1 is not convertible to
    // byte although asByte gives 255.
    void testIsConvertibleTo()
    {
        using Json::Value;
        struct Case
        {
            const char* label;
            Value value;
            Json::ValueType target;
            bool expected;
        };
        // Conversion to null asks for the zero of the type: 0, false, an empty text or a container
        // without entries. Numbers are checked by their value, so 1e10 fits long but not int,
        // whose maximum is 2147483647.
        const Case cases[] = {
            {"null to object", Value(), Json::typeObject, true},
            {"byte 0 to null", Value(static_cast<unsigned char>(0)), Json::typeNull, true},
            {"byte 1 to null", Value(static_cast<unsigned char>(1)), Json::typeNull, false},
            {"false to null", Value(false), Json::typeNull, true},
            {"byte to array", Value(static_cast<unsigned char>(1)), Json::typeArray, false},
            {"short -1 to byte", Value(short(-1)), Json::typeByte, false},
            {"short 255 to byte", Value(short(255)), Json::typeByte, true},
            {"int 256 to byte", Value(256), Json::typeByte, false},
            {"int 32767 to short", Value(32767), Json::typeShort, true},
            {"int 32768 to short", Value(32768), Json::typeShort, false},
            {"long 2^31 to int", Value(2147483648l), Json::typeInt, false},
            {"long to string", Value(5l), Json::typeString, true},
            {"double 0.0 to null", Value(0.0), Json::typeNull, true},
            {"double 0.5 to null", Value(0.5), Json::typeNull, false},
            {"double 255.0 to byte", Value(255.0), Json::typeByte, true},
            {"double 1e10 to int", Value(1e10), Json::typeInt, false},
            {"double 1e10 to long", Value(1e10), Json::typeLong, true},
            {"NaN to long", Value(std::nan("")), Json::typeLong, false},
            {"float to boolean", Value(1.5f), Json::typeBoolean, true},
            {"empty string to null", Value(""), Json::typeNull, true},
            {"string to null", Value("x"), Json::typeNull, false},
            {"string to string", Value("x"), Json::typeString, true},
            {"string to int", Value("1"), Json::typeInt, false},
            {"string to boolean", Value("1"), Json::typeBoolean, false},
            {"empty array to null", Value(Json::typeArray), Json::typeNull, true},
            {"array to object", Value(Json::typeArray), Json::typeObject, false},
            {"object to object", Value(Json::typeObject), Json::typeObject, true},
        };
        for (const Case& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.expected, c.value.isConvertibleTo(c.target));
    }

    // Equality compares the type before the content, so a byte 7 and an int 7 differ. Code that
    // compares a value it has read must expect the exact type.
    void testEqualityNeedsTheSameType()
    {
        using Json::Value;
        CPPUNIT_ASSERT(Value(static_cast<unsigned char>(0)) != Value(false));
        CPPUNIT_ASSERT(Value(static_cast<unsigned char>(0)) != Value(0));
        CPPUNIT_ASSERT(Value(static_cast<unsigned char>(7)) != Value(7));
        CPPUNIT_ASSERT(Value() == Value());
        CPPUNIT_ASSERT(Value("abc") == Value(std::string("abc")));

        Value a;
        // The first access creates the member as null and append turns it into an array.
        a["x"].append(1);
        a["y"] = "text";
        Value b(a);
        CPPUNIT_ASSERT(a == b);
        // Changing a nested element of the copy must not reach the original. If the two shared the
        // inner array, they would still be equal and the next check would fail.
        b["x"][0] = 2;
        CPPUNIT_ASSERT(a != b);
        const double nan = std::nan("");
        CPPUNIT_ASSERT(Value(nan) != Value(nan));
    }

    void testOrdering()
    {
        using Json::Value;
        // Type code first, whatever the payloads.
        CPPUNIT_ASSERT(Value(static_cast<unsigned char>(200)) < Value(short(-5)));
        // Null has a lower type code than byte, so it comes first even against a zero.
        CPPUNIT_ASSERT(Value() < Value(static_cast<unsigned char>(0)));
        CPPUNIT_ASSERT(!(Value() < Value()));
        CPPUNIT_ASSERT(Value(-1) < Value(1));
        CPPUNIT_ASSERT(Value(false) < Value(true));
        CPPUNIT_ASSERT(Value("abc") < Value("abd"));
        CPPUNIT_ASSERT(Value(Json::typeString) < Value("a"));
        CPPUNIT_ASSERT(!(Value(Json::typeString) < Value(Json::typeString)));
        const double nan = std::nan("");
        // NaN is neither below nor above 1.0, so a document holding one has no dependable place in
        // this order.
        CPPUNIT_ASSERT(!(Value(nan) < Value(1.0)) && !(Value(nan) > Value(1.0)));

        Value shortArray;
        // The length decides before the content: [9] is below [1, 1] although 9 is the greater
        // element.
        shortArray.append(9);
        Value longArray;
        longArray.append(1);
        longArray.append(1);
        CPPUNIT_ASSERT(shortArray < longArray);
        Value other;
        other.append(1);
        other.append(2);
        // With equal lengths the first differing element decides, here 1 against 2 at index 1.
        CPPUNIT_ASSERT(longArray < other && other > longArray && other >= longArray);
        Value sparse;
        sparse[0] = 1;
        sparse[5] = 1;
        CPPUNIT_ASSERT(longArray < sparse); // index 1 sorts before index 5
        CPPUNIT_ASSERT(!(longArray < longArray) && longArray <= longArray);
    }

    // Comments belong to the object they were set on. Assignment and swap exchange only the data,
    // while copy and move construction take the comments along.
    void testAssignmentKeepsOwnComments()
    {
        Json::Value a(1);
        a.setComment("// a", Json::placeBefore);
        Json::Value b(2);
        b.setComment(std::string("// b"), Json::placeAfter);

        // The number comes from b, but a keeps its own comment and does not gain the one b has in
        // another place.
        a = b;
        CPPUNIT_ASSERT_EQUAL(2, a.asInt());
        CPPUNIT_ASSERT_EQUAL(std::string("// a"), a.getComment(Json::placeBefore));
        CPPUNIT_ASSERT(!a.hasComment(Json::placeAfter));

        Json::Value copy(b);
        CPPUNIT_ASSERT_EQUAL(std::string("// b"), copy.getComment(Json::placeAfter));
        CPPUNIT_ASSERT(!copy.hasComment(Json::placeBefore));
        // A place without a comment gives an empty string and does not throw.
        CPPUNIT_ASSERT_EQUAL(std::string(), copy.getComment(Json::placeSameLine));

        Json::Value moved(std::move(copy));
        CPPUNIT_ASSERT_EQUAL(std::string("// b"), moved.getComment(Json::placeAfter));

        // The value moved carries "// b", yet after the swap a still has "// a".
        a.swap(moved);
        CPPUNIT_ASSERT_EQUAL(std::string("// a"), a.getComment(Json::placeBefore));
    }

    void testCommentMustStartWithSlash()
    {
        Json::Value value(1);
        value.setComment("/* kept */", Json::placeSameLine);
        CPPUNIT_ASSERT_EQUAL(std::string("Comments must start with /"),
                             throwsText([&] { value.setComment("# no", Json::placeSameLine); }));
        // The check on the first character has to come before the old comment is dropped, so a
        // refused call leaves the earlier comment in place.
        CPPUNIT_ASSERT_EQUAL(std::string("/* kept */"), value.getComment(Json::placeSameLine));
    }

    void testWrongTypeAccessors()
    {
        // Peer data of an unexpected shape: reading finds nothing, writing is refused.
        Json::Value number(5);
        // The const reference selects the reading operator. The non-const one is the writing form
        // and throws on a wrong type, even if nothing is assigned.
        const Json::Value& constNumber = number;
        CPPUNIT_ASSERT(&constNumber[0] == &Json::Value::null);
        CPPUNIT_ASSERT(&constNumber["a"] == &Json::Value::null);
        CPPUNIT_ASSERT(!number.isMember("a"));
        // For get a value of the wrong type counts as one without the member, so the caller
        // receives the fallback.
        CPPUNIT_ASSERT(number.get("a", Json::Value(7)) == Json::Value(7));

        CPPUNIT_ASSERT_EQUAL(std::string("Value is not an array"), throwsText([&] { number[0] = 1; }));
        CPPUNIT_ASSERT_EQUAL(std::string("Value is not an array"), throwsText([&] { number.append(1); }));
        CPPUNIT_ASSERT_EQUAL(std::string("Value is not an array"), throwsText([&] { number.resize(2); }));
        CPPUNIT_ASSERT_EQUAL(std::string("Value is not an object"), throwsText([&] { number["a"] = 1; }));
        // Listing names and removing a member are refused for a number, although null allows both.
        CPPUNIT_ASSERT_EQUAL(std::string("Value is not an object"), throwsText([&] { number.getMemberNames(); }));
        CPPUNIT_ASSERT_EQUAL(std::string("Value is not an object"), throwsText([&] { number.removeMember("a"); }));
        // None of the refused operations may have turned the number into a container or changed
        // it.
        CPPUNIT_ASSERT(number == Json::Value(5));

        // Once a value is typed as an array or an object it no longer adapts as null does, even
        // while it is empty.
        Json::Value array(Json::typeArray);
        CPPUNIT_ASSERT(&static_cast<const Json::Value&>(array)["a"] == &Json::Value::null);
        CPPUNIT_ASSERT_THROW(array["a"], std::runtime_error);
        Json::Value object(Json::typeObject);
        CPPUNIT_ASSERT(&static_cast<const Json::Value&>(object)[0] == &Json::Value::null);
        CPPUNIT_ASSERT_THROW(object[0], std::runtime_error);
        // The failed reads above all returned this one shared object, so it must not have been
        // altered by them.
        CPPUNIT_ASSERT(Json::Value::null.isNull());
    }

    // The highest index is 2^31 - 1 = 2147483647. Writing beyond it is refused, while reading
    // beyond it finds nothing.
    void testIndexBeyondKeyRangeIsRefused()
    {
        Json::Value array(Json::typeArray);
        CPPUNIT_ASSERT_EQUAL(std::string("Array index out of range"), throwsText([&] { array[2147483648ul]; }));
        // A negative int must be refused and not be converted into a large unsigned index.
        CPPUNIT_ASSERT_EQUAL(std::string("Array index out of range"), throwsText([&] { array[-1]; }));
        // Growing to this size would need an element at 2147483648, one past the highest index.
        CPPUNIT_ASSERT_THROW(array.resize(2147483649ul), std::runtime_error);
        CPPUNIT_ASSERT(&static_cast<const Json::Value&>(array)[2147483648ul] == &Json::Value::null);
        CPPUNIT_ASSERT(&static_cast<const Json::Value&>(array)[-1] == &Json::Value::null);
        // Only one element is stored, so using the highest index costs no memory for the gaps. The
        // size, 2^31, does not fit an int.
        array[2147483647ul] = 1;
        CPPUNIT_ASSERT_EQUAL(2147483648ul, array.size());
        // append would have to use index 2147483648, so a full range is refused and does not wrap
        // around.
        CPPUNIT_ASSERT_THROW(array.append(2), std::runtime_error);
    }
};

SELFTEST_SUITE(JsonValueTest);
