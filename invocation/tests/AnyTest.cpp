/*
 * Tests the value holder AnyA and its wide counterpart AnyW: which kinds they take, how they
 * compare, print, copy and cast, and how init resets them by type code. The static assertions
 * settle at compile time what may be constructed or assigned. At run time most checks are
 * templates run once per width: checkEveryKind passes sample values and their printed form to
 * checkKind, which takes one kind through its whole life. The tests share no state, so their order
 * does not matter. A type code is four times the primitive plus the container, and many expected
 * numbers below rest on that.
 */
#include "ZERB/BasicAny.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

using ZERB::any_cast;
using ZERB::AnyA;
using ZERB::AnyW;
using ZERB::TypeInfo;

// An Any of one width never takes an Any, or a vector of Anys, of the other width.
static_assert(!std::is_constructible<AnyA, std::vector<AnyW>>::value, "vector of wide Anys in a narrow Any");
static_assert(!std::is_constructible<AnyW, std::vector<AnyA>>::value, "vector of narrow Anys in a wide Any");
static_assert(!std::is_constructible<AnyA, AnyW>::value, "wide Any in a narrow Any");
static_assert(!std::is_assignable<AnyA&, std::vector<AnyW>>::value, "vector of wide Anys assigned to a narrow Any");
static_assert(!std::is_assignable<AnyW&, AnyA>::value, "narrow Any assigned to a wide Any");
// The counterpart of the refusals above: without these two, the refusals would also hold if no
// vector of Anys could be put into an Any at all.
static_assert(std::is_constructible<AnyA, std::vector<AnyA>>::value, "vector of Anys of the same width");
static_assert(std::is_constructible<AnyW, std::vector<AnyW>>::value, "vector of Anys of the same width");

namespace {

// ASCII text in either width.
template <class S>
S text(const char* ascii)
{
    const std::string narrow(ascii);
    // The iterator pair converts each char on its own, without decoding. That is right for ASCII;
    // a multi-byte character would become several wrong wide characters.
    return S(narrow.begin(), narrow.end());
}

// Prints through a stream of the Any's own character type and narrows the result char by char, so
// that one narrow expected string serves both widths. The cast drops what does not fit a char, so
// the printed values have to be ASCII.
template <class Any>
std::string printed(const Any& any)
{
    std::basic_ostringstream<typename Any::CharType> os;
    os << any;
    const auto wide = os.str();
    std::string narrow;
    for (auto c : wide)
        narrow += static_cast<char>(c);
    return narrow;
}

// Calls init with a code that must be refused and compares the message. The exception thrown by
// CPPUNIT_FAIL is no std::runtime_error, so an accepted code is reported as a failure and not
// caught below.
template <class Any>
void expectInitFails(Any& any, unsigned char code, const std::string& expected)
{
    try
    {
        any.init(TypeInfo(code));
        CPPUNIT_FAIL("init accepted code " + std::to_string(code));
    }
    catch (const std::runtime_error& e)
    {
        CPPUNIT_ASSERT_EQUAL(expected, std::string(e.what()));
    }
    // Callers pass an Any that holds a value, so this also shows that a refused init drops the old
    // content and does not keep it.
    CPPUNIT_ASSERT(any == Any());
}

// One kind of the table in one width: construct, copy, compare, print, re-initialise by code,
// for a single value and a vector of five.
template <class Any, class V>
void checkKind(TypeInfo::Primitive primitive, const V& value, const V& other, const std::vector<V>& values,
               const char* printedValue, const char* printedValues)
{
    // The same assertions run for each kind and width, so every message names both; otherwise a
    // failure would not tell which row of checkEveryKind it came from.
    const std::string kind = std::string(typeid(Any).name()) + " primitive " + std::to_string(primitive);
    const TypeInfo single(primitive, TypeInfo::Single);
    const TypeInfo vector(primitive, TypeInfo::Vector);
    // The container sits in the two low bits and the primitive above them: Double is 7, so a
    // single double has code 7 * 4 = 28 and a vector of doubles has 29.
    CPPUNIT_ASSERT_EQUAL_MESSAGE(kind, int(primitive * 4), int(single.code()));
    CPPUNIT_ASSERT_EQUAL_MESSAGE(kind, int(primitive * 4 + 1), int(vector.code()));

    const Any a(value);
    CPPUNIT_ASSERT_MESSAGE(kind, a.type() == single);
    CPPUNIT_ASSERT_MESSAGE(kind, any_cast<V>(a) == value);
    CPPUNIT_ASSERT_EQUAL_MESSAGE(kind, std::string(printedValue), printed(a));

    Any copy(a);
    CPPUNIT_ASSERT_MESSAGE(kind, copy == a);
    any_cast<V&>(copy) = other; // in place, and only in the copy
    CPPUNIT_ASSERT_MESSAGE(kind, copy != a && any_cast<const V&>(a) == value && any_cast<V>(copy) == other);
    copy = a;
    CPPUNIT_ASSERT_MESSAGE(kind, copy == a);

    const Any v(values);
    CPPUNIT_ASSERT_MESSAGE(kind, v.type() == vector);
    CPPUNIT_ASSERT_MESSAGE(kind, any_cast<const std::vector<V>&>(v) == values);
    CPPUNIT_ASSERT_EQUAL_MESSAGE(kind, std::string(printedValues), printed(v));
    // Dropping the last element gives a vector of the same kind that differs in length alone. It
    // needs a non-empty values argument, as end() - 1 is undefined for an empty one.
    CPPUNIT_ASSERT_MESSAGE(kind, v != a && v != Any(std::vector<V>(values.begin(), values.end() - 1)));
    // The casts are refused in both directions: a vector does not yield its element type, and a
    // single value is not wrapped into a vector.
    CPPUNIT_ASSERT_THROW_MESSAGE(kind, any_cast<V>(v), std::bad_cast);
    CPPUNIT_ASSERT_THROW_MESSAGE(kind, any_cast<std::vector<V>>(a), std::bad_cast);

    // What a decoder does: init by code, then fill in place.
    Any decoded(3.25);
    // The Any starts with a double, so init has to replace held content by the default value of
    // the new kind. For the Double row the kind stays the same and 3.25 must still become 0.
    decoded.init(single);
    CPPUNIT_ASSERT_MESSAGE(kind, decoded.type() == single && any_cast<V>(decoded) == V());
    any_cast<V&>(decoded) = value;
    CPPUNIT_ASSERT_MESSAGE(kind, decoded == a);
    decoded.init(vector);
    CPPUNIT_ASSERT_MESSAGE(kind, decoded.type() == vector && any_cast<std::vector<V>&>(decoded).empty());
    // An empty vector prints its parentheses, which tells it apart from an empty Any, which prints
    // nothing.
    CPPUNIT_ASSERT_EQUAL_MESSAGE(kind, std::string("()"), printed(decoded));
    // For bool, the const vector yields its elements by value; the const reference then binds to a
    // temporary that lives for one pass.
    for (const V& element : values)
        any_cast<std::vector<V>&>(decoded).push_back(element);
    CPPUNIT_ASSERT_MESSAGE(kind, decoded == v);
}

// The table of kinds, leaving out vectors of Anys, which checkVectorOfAnys covers. The integer
// rows include the limits of their types, so a value that passed through a narrower type or lost
// its sign would show in the comparison or in the print.
template <class Any>
void checkEveryKind()
{
    using S = typename Any::StringType;
    // Far beyond the range of float, so a double that went through a float on its way would come
    // back as infinity.
    const double big = 1e300;
    // Bools print as 1 and 0, since the stream in printed does not set boolalpha.
    checkKind<Any, bool>(TypeInfo::Bool, true, false, {true, false, true, true, false}, "1", "(1, 0, 1, 1, 0)");
    // Bytes must print as numbers, although a stream would show an unsigned char as a character:
    // 200 gives "200".
    checkKind<Any, std::uint8_t>(TypeInfo::Byte, 200, 7, {0, 1, 127, 128, 255}, "200", "(0, 1, 127, 128, 255)");
    checkKind<Any, std::int16_t>(TypeInfo::Short, -4, 12345, {-32768, -1, 0, 1, 32767}, "-4",
                                 "(-32768, -1, 0, 1, 32767)");
    checkKind<Any, std::int32_t>(
        TypeInfo::Int, 4251, -7,
        {3, 2, 1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}, "4251",
        "(3, 2, 1, -2147483648, 2147483647)");
    // -9000000000 needs more than 32 bits. The lowest value comes from numeric_limits because
    // 9223372036854775808, which a literal would need before its minus sign, fits no signed 64-bit
    // type.
    checkKind<Any, std::int64_t>(
        TypeInfo::Long, -9000000000LL, 1,
        {std::numeric_limits<std::int64_t>::min(), -1, 0, 1, std::numeric_limits<std::int64_t>::max()}, "-9000000000",
        "(-9223372036854775808, -1, 0, 1, 9223372036854775807)");
    // Streams print six significant digits by default, hence "1e+10" for 1e10f and no trailing
    // zeros for -2.0f.
    checkKind<Any, float>(TypeInfo::Float, 1.5f, -0.25f, {0.5f, -2.0f, 3.25f, 1e10f, 0.0f}, "1.5",
                          "(0.5, -2, 3.25, 1e+10, 0)");
    checkKind<Any, double>(TypeInfo::Double, 3.23, -big, {0.1, -2.5, big, 1e-300, 0.0}, "3.23",
                           "(0.1, -2.5, 1e+300, 1e-300, 0)");
    // Strings print without quotes of their own or escapes, so the empty second element leaves
    // nothing between its two separators: "(a, , b c, d, e)".
    checkKind<Any, S>(TypeInfo::String, text<S>("hello, \"world\""), S(),
                      {text<S>("a"), S(), text<S>("b c"), text<S>("d"), text<S>("e")}, "hello, \"world\"",
                      "(a, , b c, d, e)");
}

// A vector of five Anys, empty ones among them, in either width.
template <class Any>
void checkVectorOfAnys()
{
    using S = typename Any::StringType;
    const std::vector<Any> inner{Any(std::int16_t(-4))};
    const std::vector<Any> elements{Any(), Any(3.23), Any(4), Any(), Any(inner)};
    const Any a(elements);
    // AnyValue has the primitive number 0, so a vector of Anys has code 0 * 4 + 1 = 1, while code
    // 0 stands for the empty Any.
    CPPUNIT_ASSERT(a.type() == TypeInfo(TypeInfo::AnyValue, TypeInfo::Vector));
    CPPUNIT_ASSERT_EQUAL(1, int(a.type().code()));
    const std::vector<Any>& back = any_cast<const std::vector<Any>&>(a);
    CPPUNIT_ASSERT_EQUAL(size_t(5), back.size());
    for (size_t i = 0; i < back.size(); ++i)
        CPPUNIT_ASSERT(back[i] == elements[i]);
    // The two empty elements leave only their separators, and the nested vector adds parentheses
    // of its own around -4.
    CPPUNIT_ASSERT_EQUAL(std::string("(, 3.23, 4, , (-4))"), printed(a));

    // Element by element, as a decoder grows it.
    Any decoded(text<S>("old"));
    decoded.init(TypeInfo(1));
    CPPUNIT_ASSERT(any_cast<std::vector<Any>&>(decoded).empty());
    for (const Any& element : elements)
        any_cast<std::vector<Any>&>(decoded).push_back(element);
    CPPUNIT_ASSERT(decoded == a);
    any_cast<std::vector<Any>&>(decoded)[0] = Any(0);
    CPPUNIT_ASSERT(decoded != a); // an empty element equals only an empty element

    // Assigning an Any a part of itself.
    Any self(elements);
    // The source lives inside the vector that self owns. Assignment has to secure the element
    // before it releases the old content, or it would read memory already destroyed.
    self = any_cast<std::vector<Any>&>(self)[4];
    CPPUNIT_ASSERT(self == Any(inner));
}

} // namespace

class AnyTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(AnyTest);
    CPPUNIT_TEST(testTypeCodeIsOneByteWithTwoParts);
    CPPUNIT_TEST(testEveryKindInBothWidths);
    CPPUNIT_TEST(testVectorOfAnys);
    CPPUNIT_TEST(testEqualityNeverConvertsKinds);
    CPPUNIT_TEST(testEmptyAnyAndValuesOutsideTheTable);
    CPPUNIT_TEST(testCStringsAndAssignment);
    CPPUNIT_TEST(testInitAcceptsExactlyTheValidCodes);
    CPPUNIT_TEST(testAnyCastRefusesOtherKinds);
    CPPUNIT_TEST(testNestingDepthBound);
    CPPUNIT_TEST_SUITE_END();

public:
    void testTypeCodeIsOneByteWithTwoParts()
    {
        // Fixes the footprint: one byte for a type code and one pointer for an Any, whatever its
        // width or content. Adding a data member to either breaks this test.
        CPPUNIT_ASSERT_EQUAL(size_t(1), sizeof(TypeInfo));
        CPPUNIT_ASSERT_EQUAL(sizeof(void*), sizeof(AnyA));
        CPPUNIT_ASSERT_EQUAL(sizeof(void*), sizeof(AnyW));

        TypeInfo code(29); // vector of double
        CPPUNIT_ASSERT_EQUAL(1, int(code.container()));
        CPPUNIT_ASSERT_EQUAL(7, int(code.primitive()));
        // Each setter changes its own part and keeps the other: String is 8, so 8 * 4 + 1 = 33 is
        // still a vector, and Single then takes away the 1.
        code.setPrimitive(TypeInfo::String);
        CPPUNIT_ASSERT_EQUAL(33, int(code.code()));
        code.setContainer(TypeInfo::Single);
        CPPUNIT_ASSERT_EQUAL(32, int(code.code()));
        // A container of 3 is neither Single nor Vector, yet the setter stores it and the code
        // becomes 8 * 4 + 3 = 35. Only isValid tells that the code is unusable.
        code.setContainer(3);
        CPPUNIT_ASSERT_EQUAL(35, int(code.code()));
        CPPUNIT_ASSERT(!code.isValid());
        CPPUNIT_ASSERT(TypeInfo(255) == TypeInfo(255) && TypeInfo(4) != TypeInfo(5));
    }

    void testEveryKindInBothWidths()
    {
        checkEveryKind<AnyA>();
        checkEveryKind<AnyW>();
    }

    void testVectorOfAnys()
    {
        checkVectorOfAnys<AnyA>();
        checkVectorOfAnys<AnyW>();
    }

    void testEqualityNeverConvertsKinds()
    {
        // The kinds have to match before the values count: each pair here holds the number 1 and
        // differs in type alone.
        CPPUNIT_ASSERT(AnyA(1.0f) != AnyA(1.0));
        CPPUNIT_ASSERT(AnyA(std::int32_t(1)) != AnyA(std::int64_t(1)));
        CPPUNIT_ASSERT(AnyW(std::int16_t(1)) != AnyW(std::int32_t(1)));
        CPPUNIT_ASSERT(AnyA(std::vector<std::int32_t>{1}) != AnyA(std::vector<std::int64_t>{1}));

        const AnyA nanFloat(std::numeric_limits<float>::quiet_NaN());
        const AnyW nanDouble(std::numeric_limits<double>::quiet_NaN());
        const AnyA nanVector(std::vector<double>{1.0, std::numeric_limits<double>::quiet_NaN()});
        // NaN equals nothing, not even its own copy, and one NaN element makes a whole vector
        // unequal. Equality therefore may not compare raw bytes or take a shortcut for copies.
        CPPUNIT_ASSERT(nanFloat != AnyA(nanFloat));
        CPPUNIT_ASSERT(nanDouble != AnyW(nanDouble));
        CPPUNIT_ASSERT(nanVector != AnyA(nanVector));
        // The reverse case: 0.0 and -0.0 differ in their bits but are equal as numbers, alone and
        // inside a vector.
        CPPUNIT_ASSERT(AnyA(0.0) == AnyA(-0.0));
        CPPUNIT_ASSERT(AnyW(std::vector<float>{0.0f}) == AnyW(std::vector<float>{-0.0f}));

        CPPUNIT_ASSERT(AnyA() == AnyA());
        // An int of zero is a value with a kind of its own; being empty is not the same as holding
        // a default.
        CPPUNIT_ASSERT(AnyA() != AnyA(0));
        CPPUNIT_ASSERT(AnyA(0) != AnyA());
    }

    void testEmptyAnyAndValuesOutsideTheTable()
    {
        // A string of the other width has no kind here. Construction compiles and neither converts
        // nor throws, but gives an empty Any with code 0.
        const AnyW fromNarrow(std::string("narrow"));
        CPPUNIT_ASSERT_EQUAL(0, int(fromNarrow.type().code()));
        CPPUNIT_ASSERT(fromNarrow == AnyW());
        CPPUNIT_ASSERT(fromNarrow != AnyW(3.23));
        CPPUNIT_ASSERT(AnyA(std::wstring(L"wide")) == AnyA());
        CPPUNIT_ASSERT(AnyA(42u) == AnyA()); // unsigned int has no kind
        // A vector may hold table kinds or Anys, but not plain vectors, so this one is outside the
        // table too; nesting has to go through vectors of Anys.
        CPPUNIT_ASSERT(AnyA(std::vector<std::vector<std::int32_t>>{{1}}) == AnyA());
        CPPUNIT_ASSERT_EQUAL(std::string(), printed(AnyA()));
        CPPUNIT_ASSERT_EQUAL(std::string(), printed(AnyW()));
    }

    void testCStringsAndAssignment()
    {
        // A literal is an array that decays to a pointer, and a pointer converts to bool. Code 32
        // shows that the Any took it as a String and not as a Bool, which would be 4.
        AnyA narrow("text");
        CPPUNIT_ASSERT_EQUAL(32, int(narrow.type().code()));
        CPPUNIT_ASSERT_EQUAL(std::string("text"), any_cast<std::string>(narrow));
        AnyW wide(L"wide \u00e4");
        CPPUNIT_ASSERT_EQUAL(32, int(wide.type().code()));
        CPPUNIT_ASSERT(std::wstring(L"wide \u00e4") == any_cast<const std::wstring&>(wide));

        AnyA held(std::vector<std::int32_t>{3, 2, 1});
        // Assignment may change the kind: the vector gives way to a string and the string to an
        // int, with nothing of the old value left.
        held = "replaced";
        CPPUNIT_ASSERT(held == AnyA(std::string("replaced")));
        held = 7;
        CPPUNIT_ASSERT(held == AnyA(7));

        // Assigning an Any to itself through a reference must keep the 7 and not release it first.
        AnyA& alias = held;
        held = alias;
        CPPUNIT_ASSERT(held == AnyA(7));
    }

    void testInitAcceptsExactlyTheValidCodes()
    {
        for (int code = 0; code < 256; ++code)
        {
            const TypeInfo type(static_cast<unsigned char>(code));
            AnyA narrow(std::int32_t(5));
            AnyW wide(L"held");
            // The container is judged before the primitive. Code 38 is wrong in both parts, 9 * 4
            // + 2, and is reported for its container.
            if (code % 4 > 1)
            {
                expectInitFails(narrow, type.code(), "init with invalid container type");
                expectInitFails(wide, type.code(), "init with invalid container type");
            }
            else if (code / 4 > 8)
            {
                // String, number 8, is the last primitive, so 36 = 9 * 4 is the first code refused
                // for its primitive. Of the 256 codes, 9 primitives times 2 containers leave 18
                // valid ones.
                expectInitFails(narrow, type.code(), "init with invalid primitive type");
                expectInitFails(wide, type.code(), "init with invalid primitive type");
            }
            else
            {
                narrow.init(type);
                wide.init(type);
                CPPUNIT_ASSERT_EQUAL(code, int(narrow.type().code()));
                CPPUNIT_ASSERT_EQUAL(code, int(wide.type().code()));
                // Code 0 is the one valid code that makes an Any empty; each other valid code
                // leaves a default value, which is unequal to an empty Any.
                CPPUNIT_ASSERT_EQUAL(code == 0, narrow == AnyA());
            }
        }
        AnyA vector(1.0);
        vector.init(TypeInfo(1));
        CPPUNIT_ASSERT(any_cast<std::vector<AnyA>&>(vector).empty());
        AnyW string(1.0);
        string.init(TypeInfo(32));
        CPPUNIT_ASSERT(any_cast<std::wstring&>(string).empty());
    }

    void testAnyCastRefusesOtherKinds()
    {
        AnyA empty;
        CPPUNIT_ASSERT_THROW(any_cast<std::int32_t>(empty), std::bad_cast);
        // Asking for a reference does not create a vector in an empty Any: it throws just like a
        // cast by value. A decoder has to call init first.
        CPPUNIT_ASSERT_THROW(any_cast<std::vector<AnyA>&>(empty), std::bad_cast);
        AnyA number(2.5);
        CPPUNIT_ASSERT_THROW(any_cast<float>(number), std::bad_cast);
        CPPUNIT_ASSERT_EQUAL(2.5, any_cast<double>(number));
        AnyW text(L"x");
        CPPUNIT_ASSERT_THROW(any_cast<std::string>(text), std::bad_cast);
        CPPUNIT_ASSERT_THROW(any_cast<std::vector<AnyA>&>(text), std::bad_cast);
        // The refused casts above have left the held text as it was.
        CPPUNIT_ASSERT(text == AnyW(L"x"));
    }

    void testNestingDepthBound()
    {
        // The bound is inclusive: 512 levels are allowed and 513 are not.
        CPPUNIT_ASSERT_EQUAL(size_t(512), AnyA::maxNestingDepth);
        CPPUNIT_ASSERT(AnyA::isNestingDepthAllowed(512) && !AnyA::isNestingDepthAllowed(513));
        CPPUNIT_ASSERT(AnyW::isNestingDepthAllowed(1) && !AnyW::isNestingDepthAllowed(10000));

        // The deepest value a decoder may build is copied, compared, printed and destroyed whole.
        AnyW deepest;
        // Each pass wraps the value so far in a vector of one element, so the loop ends with 512
        // vectors around an empty Any.
        for (size_t depth = 1; depth <= AnyW::maxNestingDepth; ++depth)
            deepest = AnyW(std::vector<AnyW>{deepest});
        const AnyW copy(deepest);
        CPPUNIT_ASSERT(copy == deepest);
        // The innermost Any prints nothing and no level has a second element, so only the
        // parentheses of the 512 levels remain.
        CPPUNIT_ASSERT_EQUAL(std::string(512, '(') + std::string(512, ')'), printed(copy));
    }
};

SELFTEST_SUITE(AnyTest);
