/*
 * Holds a JSON value as a type tag and a union, with arrays and objects sharing one kind of sorted
 * map, keyed by CZString: a position for elements, a name for members. Writing access goes through
 * arrayMap or objectMap, which turn a null value into the container needed, while const access
 * answers with the shared Value::null for whatever is absent. Copies are deep; assignment and
 * append work by swap, which leaves comments where they are. Copied strings and longer names come
 * from valueAllocator and go back to it. Failed conversions and wrong container types throw
 * std::runtime_error.
 */
#include "Json/Value.h"

#include "Json/ObjectValues.h"
#include "Json/StyledWriter.h"
#include "Json/ValueAllocator.h"
#include "Json/ValueIterator.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace Json {

// Doubles as the mark for "not found": get and isMember compare addresses with it, so the const
// lookups must return this very object and not a copy.
const Value Value::null{Value::NullTag()};

namespace {

const char notAnArray[] = "Value is not an array";
const char notAnObject[] = "Value is not an object";
const char indexOutOfRange[] = "Array index out of range";

// Map keys hold signed 32-bit indexes.
int checkedIndex(unsigned long index)
{
    // Tested on the unsigned value, because after the cast a larger index could no longer be told
    // from a valid or negative key.
    if (index > static_cast<unsigned long>(Value::maxInt))
        throw std::runtime_error(indexOutOfRange);
    return static_cast<int>(index);
}

[[noreturn]] void fail(const char* text)
{
    throw std::runtime_error(text);
}

// The value as Integer, or a failure with text where it lies outside [low, high]; a NaN lies
// outside every range. A floating value is checked before it is truncated, against bounds given as
// doubles that hold them exactly.
template <class Integer, class Number, class Low, class High>
Integer narrowed(Number value, Low low, High high, const char* text)
{
    // Written as a negated "inside" test because both comparisons are false for a NaN; "value <
    // low || value > high" would let it through to the cast.
    if (!(value >= low && value <= high))
        fail(text);
    return static_cast<Integer>(value);
}

// The range of a long as doubles: 2^63 - 1 has no double, the largest below 2^63 is 2^63 - 1024.
constexpr double longFloor = -9223372036854775808.0;
constexpr double longCeiling = 9223372036854774784.0;

} // namespace

// ---------------------------------------------------------------- CZString

Value::CZString::CZString(const CZString& other) : index_(other.index_), inline_(false)
{
    // Sharing the pointer is already right for a key without a name and for a keepPointer name, so
    // those return early. For other names the union is overwritten by copyName.
    text_.pointer = other.text_.pointer;
    const char* name = other.c_str();
    if (!name || index_ == keepPointer)
        return;
    // Whether the source borrowed or owned its name, the copy owns its characters and does not
    // depend on the source's lifetime.
    index_ = ownCopy;
    copyName(name, std::strlen(name) + 1);
}

// What a move does depends on who holds the characters: an inline name is copied with its buffer,
// an allocated one changes owner, a keepPointer name is shared, and a borrowed one is duplicated.
Value::CZString::CZString(CZString&& other) noexcept : index_(other.index_), inline_(other.inline_)
{
    if (inline_)
    {
        std::memcpy(text_.inlineName, other.text_.inlineName, inlineNameSize);
        return;
    }
    text_.pointer = other.text_.pointer;
    // A copyWhenCopied key points at the caller's text, so even a move has to duplicate it. This
    // is how a key built cheaply for a lookup becomes one that can be stored.
    if (text_.pointer && index_ == copyWhenCopied)
    {
        index_ = ownCopy;
        copyName(other.text_.pointer, std::strlen(other.text_.pointer) + 1);
    }
    else if (text_.pointer && index_ == ownCopy)
        other.text_.pointer = nullptr; // ownership of the allocator's copy moves
}

Value::CZString::~CZString()
{
    // inline_ must be tested first: while it is set, the union holds characters and its pointer is
    // meaningless. Borrowed and static names belong to others and are not released.
    if (!inline_ && text_.pointer && index_ == ownCopy)
        valueAllocator()->releaseMemberName(const_cast<char*>(text_.pointer));
}

Value::CZString::CZString(const char* text, std::size_t length) : index_(ownCopy), inline_(false)
{
    // copyName passes the length on as an unsigned int, so it has to be bounded before that cast.
    if (length >= ValueAllocator::unknown)
        throw std::length_error("member name too long for a JSON value");
    copyName(text, length + 1);
}

// size includes the terminator, so a name fits inline when its length is at most inlineNameSize -
// 1. Longer names go to the allocator, and inline_ records which union member is live.
void Value::CZString::copyName(const char* text, std::size_t size)
{
    if (size <= inlineNameSize)
    {
        // Reads only size - 1 bytes and writes the terminator itself, so a name cut out of a
        // longer text needs no zero byte after it.
        std::memcpy(text_.inlineName, text, size - 1);
        text_.inlineName[size - 1] = '\0';
        inline_ = true;
    }
    else
    {
        text_.pointer = valueAllocator()->duplicateStringValue(text, static_cast<unsigned int>(size - 1));
        inline_ = false;
    }
}

namespace {

// strcmp, inline: member names are short, and a call costs more than the loop.
int compareNames(const char* a, const char* b)
{
    // Testing one side for the terminator is enough, since a shorter b ends the loop by differing
    // from a. "ab" against "abc" stops at '\0' and 'c' and gives -99.
    while (*a != '\0' && *a == *b)
    {
        ++a;
        ++b;
    }
    // Compared as unsigned bytes, as strcmp does, so that UTF-8 bytes from 0x80 up sort after
    // ASCII even where char is signed.
    return static_cast<int>(static_cast<unsigned char>(*a)) - static_cast<int>(static_cast<unsigned char>(*b));
}

} // namespace

// Two names compare by their text whatever their ownership policy, so a borrowed lookup key finds
// a stored owned one. Without two names index_ decides, which is the position for element keys.
bool Value::CZString::operator<(const CZString& other) const
{
    const char* name = c_str();
    const char* otherName = other.c_str();
    if (name && otherName)
        return compareNames(name, otherName) < 0;
    return index_ < other.index_;
}

// Has to agree with operator<: resolveMember finds a place with lowerBound and then uses this test
// to tell an existing member from a gap.
bool Value::CZString::operator==(const CZString& other) const
{
    const char* name = c_str();
    const char* otherName = other.c_str();
    if (name && otherName)
        return compareNames(name, otherName) == 0;
    return index_ == other.index_;
}

// ---------------------------------------------------------------- CommentInfo

Value::CommentInfo::~CommentInfo()
{
    valueAllocator()->releaseStringValue(comment_);
}

void Value::CommentInfo::setComment(const char* text)
{
    // Duplicated before the old text is released, so text may be the stored comment itself, and a
    // duplication that throws leaves the old comment in place.
    char* copy = valueAllocator()->duplicateStringValue(text);
    valueAllocator()->releaseStringValue(comment_);
    comment_ = copy;
}

// ---------------------------------------------------------------- construction

Value::Value(ValueType type) : value_(), type_(type), allocated_(0), comments_(nullptr)
{
    // Containers get their map at once, so the other methods can use map_ without a null test
    // whenever the type is array or object. A string starts with a null pointer.
    switch (type)
    {
    case typeArray:
    case typeObject:
        value_.map_ = newMap();
        break;
    case typeFloat:
        value_.float_ = 0.0f;
        break;
    case typeDouble:
        value_.double_ = 0.0;
        break;
    case typeString:
        value_.string_ = nullptr;
        break;
    case typeBoolean:
        value_.bool_ = false;
        break;
    default:
        value_.long_ = 0; // null and every integer type
        break;
    }
}

Value::Value(unsigned char value) : value_(), type_(typeByte), allocated_(0), comments_(nullptr)
{
    value_.byte_ = value;
}

Value::Value(short value) : value_(), type_(typeShort), allocated_(0), comments_(nullptr)
{
    value_.short_ = value;
}

Value::Value(int value) : value_(), type_(typeInt), allocated_(0), comments_(nullptr)
{
    value_.int_ = value;
}

Value::Value(long value) : value_(), type_(typeLong), allocated_(0), comments_(nullptr)
{
    value_.long_ = value;
}

Value::Value(float value) : value_(), type_(typeFloat), allocated_(0), comments_(nullptr)
{
    value_.float_ = value;
}

Value::Value(double value) : value_(), type_(typeDouble), allocated_(0), comments_(nullptr)
{
    value_.double_ = value;
}

Value::Value(bool value) : value_(), type_(typeBoolean), allocated_(0), comments_(nullptr)
{
    value_.bool_ = value;
}

// A null pointer gives a value of string type without text. It reads as empty in asString and
// asBool, while asCString returns null.
Value::Value(const char* value) : value_(), type_(typeString), allocated_(0), comments_(nullptr)
{
    value_.string_ = nullptr;
    if (value)
        setString(value, std::strlen(value));
}

Value::Value(const char* begin, const char* end) : value_(), type_(typeString), allocated_(0), comments_(nullptr)
{
    setString(begin, static_cast<size_t>(end - begin));
}

Value::Value(const std::string& value) : value_(), type_(typeString), allocated_(0), comments_(nullptr)
{
    setString(value.data(), value.size());
}

// The text is neither copied nor released, since allocated_ stays 0, so it must outlive this
// value. Copying the value makes an owned duplicate.
Value::Value(const StaticString& value) : value_(), type_(typeString), allocated_(0), comments_(nullptr)
{
    value_.string_ = const_cast<char*>(value.c_str());
}

// The initialiser copies the union bit by bit, which is enough for numbers and booleans. Strings
// and maps would then have two owners, so the switch replaces those pointers with deep copies.
Value::Value(const Value& other) : value_(other.value_), type_(other.type_), allocated_(0), comments_(nullptr)
{
    switch (other.type_)
    {
    case typeString:
        if (other.value_.string_)
        {
            value_.string_ = valueAllocator()->duplicateStringValue(other.value_.string_);
            // Set even if the source held static text, because the duplicate made here is this
            // value's to release.
            allocated_ = 1;
        }
        break;
    case typeArray:
    case typeObject:
        value_.map_ = ObjectValues::copyOf(*other.value_.map_);
        break;
    default:
        break;
    }
    if (other.comments_)
    {
        try
        {
            comments_ = new CommentInfo[numberOfCommentPlacements];
            for (int slot = 0; slot < numberOfCommentPlacements; ++slot)
                if (other.comments_[slot].comment_)
                    comments_[slot].setComment(other.comments_[slot].comment_);
        }
        catch (...)
        {
            // The destructor does not run for an object whose constructor throws, so everything is
            // released by hand. Comments go first because swap does not exchange them; the string
            // or map then leaves with discarded.
            delete[] comments_;
            comments_ = nullptr;
            Value discarded;
            swap(discarded); // frees what was copied so far
            throw;
        }
    }
}

// Unlike assignment, move construction takes the comments along with the contents.
Value::Value(Value&& other) noexcept
    : value_(other.value_), type_(other.type_), allocated_(other.allocated_), comments_(other.comments_)
{
    // With the type null and allocated_ 0 the source's destructor leaves the union alone, although
    // the pointer bits are still there.
    other.type_ = typeNull;
    other.allocated_ = 0;
    other.comments_ = nullptr;
}

Value::~Value()
{
    switch (type_)
    {
    case typeString:
        // Text from a StaticString has allocated_ 0 and belongs to someone else.
        if (allocated_)
            valueAllocator()->releaseStringValue(value_.string_);
        break;
    case typeArray:
    case typeObject:
        ObjectValues::destroy(value_.map_);
        break;
    default:
        break;
    }
    delete[] comments_;
}

// The copy is made before anything changes, so a failure leaves this value as it was.
// Self-assignment works for the same reason. The source's comments are dropped with temp, and this
// value keeps its own.
Value& Value::operator=(const Value& other)
{
    Value temp(other);
    swap(temp);
    return *this;
}

// The old contents pass to other and live until it is destroyed or assigned again. Both sides keep
// their own comments.
Value& Value::operator=(Value&& other) noexcept
{
    swap(other);
    return *this;
}

// Exchanges contents and ownership flag but not comments_. Assignment, append and the cleanup in
// the copy constructor all depend on that.
void Value::swap(Value& other) noexcept
{
    std::swap(value_, other.value_);
    unsigned type = type_;
    type_ = other.type_;
    other.type_ = type;
    unsigned allocated = allocated_;
    allocated_ = other.allocated_;
    other.allocated_ = allocated;
}

Value::ObjectValues* Value::newMap()
{
    return ObjectValues::create();
}

// Overwrites the pointer without releasing an earlier string, so it suits only a value that owns
// none, as in the constructors.
void Value::setString(const char* text, size_t length)
{
    if (length >= ValueAllocator::unknown)
        throw std::length_error("string too long for a JSON value");
    value_.string_ = valueAllocator()->duplicateStringValue(text, static_cast<unsigned int>(length));
    allocated_ = 1;
}

// ---------------------------------------------------------------- type queries

bool Value::isIntegral() const
{
    // Relies on the order of the enumerators: the integer types must stay together between
    // typeByte and typeLong. isNumeric needs the same up to typeDouble. Booleans count as numbers
    // in both.
    return (type_ >= typeByte && type_ <= typeLong) || type_ == typeBoolean;
}

bool Value::isNumeric() const
{
    return (type_ >= typeByte && type_ <= typeDouble) || type_ == typeBoolean;
}

// ---------------------------------------------------------------- conversions

// A stored number converts when it lies in the target's range; a byte is in every range, and a
// short from -128 up converts to a byte as the byte it stands for (-1 is 255). The texts are the
// failures of the source types that can lie outside (null where none can).
struct Value::IntegralTarget
{
    int64_t shortLow; // the smallest short that converts
    int64_t low;
    int64_t high;
    double floor; // low and high as doubles that hold them exactly
    double ceiling;
    const char* shortOutside;
    const char* intOutside;
    const char* longOutside;
    const char* floatOutside;
    const char* doubleOutside;
    const char* notConvertible;
};

// One body serves the four integer conversions, with the limits and failure texts supplied by
// target. Null reads as 0 and a boolean as 0 or 1; strings and containers throw. Fractions are cut
// off towards zero, so 3.9 gives 3 and -3.9 gives -3.
template <class Integer>
Integer Value::asIntegral(const IntegralTarget& target) const
{
    switch (type_)
    {
    case typeNull:
        return 0;
    case typeByte:
        return value_.byte_;
    case typeShort:
        // Only shorts use shortLow as the lower limit. For a byte target, short -1 passes the test
        // against -128 and the cast makes it 255, while int -1 is tested against 0 and throws.
        return narrowed<Integer>(value_.short_, target.shortLow, target.high, target.shortOutside);
    case typeInt:
        return narrowed<Integer>(value_.int_, target.low, target.high, target.intOutside);
    case typeLong:
        return narrowed<Integer>(value_.long_, target.low, target.high, target.longOutside);
    case typeFloat:
        return narrowed<Integer>(value_.float_, target.floor, target.ceiling, target.floatOutside);
    case typeDouble:
        return narrowed<Integer>(value_.double_, target.floor, target.ceiling, target.doubleOutside);
    case typeBoolean:
        return value_.bool_ ? 1 : 0;
    default:
        fail(target.notConvertible);
    }
}

unsigned char Value::asByte() const
{
    // The floating limits apply before truncation: 254.9 gives 254, but 255.5 and -0.5 throw
    // although their whole parts would fit.
    static constexpr IntegralTarget byteTarget{minSignedByte,
                                               minByte,
                                               maxByte,
                                               0.0,
                                               255.0,
                                               "short out of byte range",
                                               "int out of byte range",
                                               "long out of byte range",
                                               "float out of byte range",
                                               "double out of byte range",
                                               "Type is not convertible to int"};
    return asIntegral<unsigned char>(byteTarget);
}

short Value::asShort() const
{
    // The text for shorts can be null because no short lies outside this range. A long of 40000
    // fails with "long out of short range".
    static constexpr IntegralTarget shortTarget{minShort,
                                                minShort,
                                                maxShort,
                                                -32768.0,
                                                32767.0,
                                                nullptr,
                                                "int out of short range",
                                                "long out of short range",
                                                "float out of short range",
                                                "double out of short range",
                                                "Type is not convertible to int"};
    return asIntegral<short>(shortTarget);
}

int Value::asInt() const
{
    // Shorts and ints fit by type, so their texts are null and never reach fail. A double of
    // 2147483647.5 throws, being above the ceiling before truncation.
    static constexpr IntegralTarget intTarget{minShort,
                                              minInt,
                                              maxInt,
                                              -2147483648.0,
                                              2147483647.0,
                                              nullptr,
                                              nullptr,
                                              "long out of integer range",
                                              "float out of integer range",
                                              "double out of integer range",
                                              "Type is not convertible to int"};
    return asIntegral<int>(intTarget);
}

long Value::asLong() const
{
    // Only floating values can lie outside here. A double of 2^63 is above longCeiling and throws,
    // where casting it would be undefined behaviour.
    static constexpr IntegralTarget longTarget{minShort,
                                               minLong,
                                               maxLong,
                                               longFloor,
                                               longCeiling,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               "Float out of long range",
                                               "Double out of long range",
                                               "Type is not convertible to uint"};
    return asIntegral<long>(longTarget);
}

double Value::asDouble() const
{
    switch (type_)
    {
    case typeNull:
        return 0.0;
    case typeByte:
        return value_.byte_;
    case typeShort:
        return value_.short_;
    case typeInt:
        return value_.int_;
    case typeLong:
        // Longs beyond 2^53 in magnitude may be rounded to the nearest double.
        return static_cast<double>(value_.long_);
    case typeFloat:
        return value_.float_;
    case typeDouble:
        return value_.double_;
    case typeBoolean:
        return value_.bool_ ? 1.0 : 0.0;
    default:
        fail("Type is not convertible to double");
    }
}

float Value::asFloat() const
{
    switch (type_)
    {
    case typeFloat:
        return value_.float_;
    case typeLong:
        return static_cast<float>(value_.long_); // one rounding, not two through double
    default:
        // Everything else goes through asDouble, which also supplies the failure for strings and
        // containers. Bytes, shorts and ints are exact as doubles, so they too are rounded only
        // once.
        return static_cast<float>(asDouble());
    }
}

bool Value::asBool() const
{
    switch (type_)
    {
    case typeNull:
        return false;
    case typeByte:
        return value_.byte_ != 0;
    case typeShort:
        return value_.short_ != 0;
    case typeInt:
        return value_.int_ != 0;
    case typeLong:
        return value_.long_ != 0;
    case typeFloat:
        return value_.float_ != 0.0f; // a NaN is true
    case typeDouble:
        return value_.double_ != 0.0;
    case typeString:
        return value_.string_ && value_.string_[0] != '\0';
    case typeBoolean:
        return value_.bool_;
    default:
        // Only arrays and objects get here, and they are true when something is stored in them.
        return !value_.map_->empty();
    }
}

// Only null, strings and booleans convert; numbers throw. Text is read up to its first zero byte.
std::string Value::asString() const
{
    switch (type_)
    {
    case typeNull:
        return std::string();
    case typeString:
        return value_.string_ ? std::string(value_.string_) : std::string();
    case typeBoolean:
        return value_.bool_ ? "true" : "false";
    default:
        fail("Type is not convertible to string");
    }
}

// Does not throw: other types give null, and so does a string without text. The characters still
// belong to the value or to its static source, so the pointer must not be freed or kept past them.
const char* Value::asCString() const
{
    return type_ == typeString ? value_.string_ : nullptr;
}

bool Value::isConvertibleTo(ValueType other) const
{
    // A conversion that would throw is not possible; the table differs from the
    // conversions only where noted.
    auto converts = [](auto conversion) {
        // Runs the real conversion and discards its result, so the range rules stay in one place.
        // Only the std::runtime_error thrown by fail is taken as "no".
        try
        {
            conversion();
            return true;
        }
        catch (const std::runtime_error&)
        {
            return false;
        }
    };
    switch (type_)
    {
    case typeNull:
        return true;
    case typeString:
        // Text converts to null only when it is missing or empty; it does not count as a number
        // even if it spells one.
        return other == typeString || (other == typeNull && (!value_.string_ || value_.string_[0] == '\0'));
    case typeArray:
    case typeObject:
        // A container converts to its own type, and to null when nothing is stored in it.
        return other == type_ || (other == typeNull && value_.map_->empty());
    default:
        break;
    }
    // Numbers and booleans.
    switch (other)
    {
    case typeNull:
        // Zero of any numeric type and false count as null.
        return asDouble() == 0.0; // a NaN is not 0
    case typeByte:
        // Short -1 is refused here although asByte would turn it into 255.
        if (type_ == typeShort)
            return value_.short_ >= 0 && value_.short_ <= maxByte; // stricter than asByte
        return converts([this] { asByte(); });
    case typeShort:
        return converts([this] { asShort(); });
    case typeInt:
        return converts([this] { asInt(); });
    case typeLong:
        return converts([this] { asLong(); });
    case typeFloat:
    case typeDouble:
    case typeString:
    case typeBoolean:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- containers

unsigned long Value::size() const
{
    switch (type_)
    {
    case typeArray:
        // Arrays are sparse: only assigned elements are stored, and the size follows from the
        // highest index. With elements at 0 and 5 alone the size is 6, not 2.
        return value_.map_->empty() ? 0 : static_cast<unsigned long>(value_.map_->back().key.index()) + 1;
    case typeObject:
        return value_.map_->size();
    default:
        return 0;
    }
}

bool Value::empty() const
{
    // Numbers, booleans and strings are never empty, not even a string without characters. Null
    // is, as size() gives 0 for it.
    if (isNull() || type_ == typeArray || type_ == typeObject)
        return size() == 0;
    return false;
}

void Value::clear()
{
    // The type stays, so a cleared array is still an array. Values of other types are left as they
    // are, without a failure.
    if (type_ == typeArray || type_ == typeObject)
        value_.map_->clear();
}

// The way in for every change to an array. Null becomes an empty array and keeps its comments,
// because assignment works by swap. Any other type throws.
Value::ObjectValues& Value::arrayMap()
{
    if (type_ == typeNull)
        *this = Value(typeArray);
    else if (type_ != typeArray)
        fail(notAnArray);
    return *value_.map_;
}

// The object counterpart of arrayMap, used when a member is looked up for writing, so even a plain
// read through a non-const operator[] can turn null into an object.
Value::ObjectValues& Value::objectMap()
{
    if (type_ == typeNull)
        *this = Value(typeObject);
    else if (type_ != typeObject)
        fail(notAnObject);
    return *value_.map_;
}

void Value::resize(unsigned long newSize)
{
    // Checked before arrayMap, so a size that is too large throws while a null value is still
    // null. Zero is left out because subtracting 1 would wrap round to the largest unsigned long.
    if (newSize > 0)
        checkedIndex(newSize - 1);
    ObjectValues& map = arrayMap();
    unsigned long oldSize = size();
    // Growing touches only the last new element: going from 2 to 5 stores index 4, and const
    // access reads 2 and 3 as null. Shrinking erases from the first stored key at or above
    // newSize, which need not exist itself.
    if (newSize == 0)
        map.clear();
    else if (newSize > oldSize)
        (*this)[newSize - 1];
    else if (newSize < oldSize)
        map.eraseFrom(map.lowerBound(CZString(static_cast<int>(newSize))));
}

// Adds the element if it is absent, even when the caller only reads. Adding may move the stored
// elements, so references obtained earlier should not be used afterwards.
Value& Value::operator[](unsigned long index)
{
    const int key = checkedIndex(index);
    ObjectValues& map = arrayMap();
    if (ObjectValues::Entry* found = map.findIndex(key))
        return found->value;
    // Filling an array in order takes this path, which spares the search for a place.
    if (map.empty() || map.back().key.index() < key)
        return map.emplace(map.end(), key);
    // Fills a gap: with 0 and 5 stored, key 3 goes in before 5 and the entries stay sorted.
    return map.emplace(map.lowerBound(CZString(key)), key);
}

Value& Value::operator[](int index)
{
    if (index < 0)
        fail(indexOutOfRange);
    return (*this)[static_cast<unsigned long>(index)];
}

// Never adds anything. A wrong type, an index too large and a gap in a sparse array all give the
// shared null.
const Value& Value::operator[](unsigned long index) const
{
    if (type_ != typeArray || index > static_cast<unsigned long>(maxInt))
        return null;
    const ObjectValues::Entry* found = value_.map_->findIndex(static_cast<int>(index));
    return found ? found->value : null;
}

const Value& Value::operator[](int index) const
{
    // Negative indexes are answered before the cast, which would make huge unsigned values of
    // them. The non-const overload throws for them instead.
    return index < 0 ? null : (*this)[static_cast<unsigned long>(index)];
}

Value& Value::resolveMember(const char* key, CZString::DuplicationPolicy policy)
{
    return resolveMember(CZString(key, policy));
}

// Skips the search that operator[] makes, so index must be above every key already in elements;
// otherwise order and uniqueness are lost.
Value& Value::appendNull(ObjectValues& elements, unsigned long index)
{
    return elements.emplace(elements.end(), checkedIndex(index));
}

Value& Value::resolveMember(CZString&& key)
{
    ObjectValues& map = objectMap();
    // Members are mostly added in name order: a name above the last one is added at the end after a
    // single comparison.
    if (map.empty() || map.back().key < key)
        return map.emplace(map.end(), std::move(key));
    // Gives the first member whose name is not below key. That is either the member itself or the
    // place where it has to go to keep the names sorted.
    ObjectValues::Entry* at = map.lowerBound(key);
    if (at != map.end() && at->key == key)
        return at->value;
    // Here and at the end insertion above, key is handed over as an rvalue; CZString's move
    // constructor then duplicates a borrowed name. A lookup that finds its member copies no text.
    return map.emplace(at, std::move(key));
}

Value& Value::operator[](const char* key)
{
    // The name is borrowed for the search and copied only if a member is added, so key need not
    // outlive the call.
    return resolveMember(key, CZString::copyWhenCopied);
}

Value& Value::operator[](const std::string& key)
{
    return resolveMember(key.c_str(), CZString::copyWhenCopied);
}

Value& Value::operator[](const StaticString& key)
{
    // With keepPointer the stored name is the caller's pointer, so the text must live as long as
    // any value that holds the member, copies included.
    return resolveMember(key.c_str(), CZString::keepPointer);
}

const Value& Value::find(const char* key) const
{
    if (type_ != typeObject)
        return null;
    // keepPointer avoids copying, since this key exists only for the search.
    const ObjectValues::Entry* found = value_.map_->find(CZString(key, CZString::keepPointer));
    return found ? found->value : null;
}

const Value& Value::operator[](const char* key) const
{
    return find(key);
}

const Value& Value::operator[](const std::string& key) const
{
    return find(key.c_str());
}

Value& Value::append(const Value& value)
{
    // The copy is complete before the array changes, so an array may append one of its own
    // elements or itself.
    return append(Value(value));
}

Value& Value::append(Value&& value)
{
    // Worked out before value is touched, so a full array throws with the argument intact. A type
    // other than array or null may pass here, but arrayMap then throws.
    const int index = checkedIndex(size());
    ObjectValues& map = arrayMap();
    // Taken before the element is placed, which may move the elements that value may be one of;
    // its comments stay with it, as an assignment leaves them.
    Value taken;
    taken.swap(value);
    // The new index is above every stored one.
    Value& element = map.emplace(map.end(), index);
    element.swap(taken);
    return element;
}

Value Value::get(unsigned long index, const Value& defaultValue) const
{
    const Value& found = (*this)[index];
    // The address is compared and not the content: a stored null comes back as null, and only an
    // absent element gives defaultValue.
    return &found == &null ? defaultValue : found;
}

Value Value::get(const char* key, const Value& defaultValue) const
{
    const Value& found = find(key);
    return &found == &null ? defaultValue : found;
}

Value Value::get(const std::string& key, const Value& defaultValue) const
{
    return get(key.c_str(), defaultValue);
}

bool Value::isMember(const char* key) const
{
    // True for a member whose stored value is null as well, since its address differs from that of
    // the shared null.
    return &find(key) != &null;
}

bool Value::isMember(const std::string& key) const
{
    return isMember(key.c_str());
}

// Returns the member's value, or null if there is none, so a removed null looks the same as a
// missing member; isMember tells them apart beforehand. Null values are accepted, other
// non-objects throw.
Value Value::removeMember(const char* key)
{
    if (type_ == typeNull)
        return null;
    if (type_ != typeObject)
        fail(notAnObject);
    ObjectValues::Entry* found = value_.map_->find(CZString(key, CZString::keepPointer));
    if (!found)
        return null;
    // Moved out before the entry is erased, as erasing ends its life. Move construction brings the
    // member's comments along.
    Value removed(std::move(found->value));
    value_.map_->erase(found);
    return removed;
}

Value Value::removeMember(const std::string& key)
{
    return removeMember(key.c_str());
}

Value::Members Value::getMemberNames() const
{
    Members names;
    if (type_ == typeNull)
        return names;
    if (type_ != typeObject)
        fail(notAnObject);
    // The names come out in the map's order, sorted by byte value and not in the order they were
    // added.
    names.reserve(value_.map_->size());
    for (const ObjectValues::Entry& member : *value_.map_)
        names.emplace_back(member.key.c_str());
    return names;
}

// ---------------------------------------------------------------- comparison

bool Value::operator<(const Value& other) const
{
    // Types are ranked before contents and numbers are not converted, so the order of int 5 and
    // long 3 follows their enumerators alone. Comments take no part in comparisons.
    if (type_ != other.type_)
        return type_ < other.type_;
    switch (type_)
    {
    case typeNull:
        return false;
    case typeByte:
        return value_.byte_ < other.value_.byte_;
    case typeShort:
        return value_.short_ < other.value_.short_;
    case typeInt:
        return value_.int_ < other.value_.int_;
    case typeLong:
        return value_.long_ < other.value_.long_;
    case typeFloat:
        return value_.float_ < other.value_.float_;
    case typeDouble:
        return value_.double_ < other.value_.double_;
    case typeBoolean:
        return value_.bool_ < other.value_.bool_;
    case typeString:
        // A string without text sorts before every string that has some, even an empty one. Two
        // without text are equal.
        if (!value_.string_ || !other.value_.string_)
            return !value_.string_ && other.value_.string_;
        return std::strcmp(value_.string_, other.value_.string_) < 0;
    default:
    {
        const ObjectValues& mine = *value_.map_;
        const ObjectValues& theirs = *other.value_.map_;
        // The count of stored entries goes before their contents: [9] is less than [1,2]. Equal
        // counts also let the loop below advance b without testing it for the end.
        if (mine.size() != theirs.size())
            return mine.size() < theirs.size();
        for (auto a = mine.begin(), b = theirs.begin(); a != mine.end(); ++a, ++b)
        {
            // The first entry that differs decides, by its key and then by its value. For sparse
            // arrays a different position counts as a difference.
            if (!(a->key == b->key))
                return a->key < b->key;
            if (!(a->value == b->value))
                return a->value < b->value;
        }
        return false;
    }
    }
}

bool Value::operator==(const Value& other) const
{
    // No conversion between numeric types: int 5 and long 5 are unequal.
    if (type_ != other.type_)
        return false;
    switch (type_)
    {
    case typeNull:
        return true;
    case typeByte:
        return value_.byte_ == other.value_.byte_;
    case typeShort:
        return value_.short_ == other.value_.short_;
    case typeInt:
        return value_.int_ == other.value_.int_;
    case typeLong:
        return value_.long_ == other.value_.long_;
    case typeFloat:
        // The usual floating rules hold: 0.0 equals -0.0 and a NaN is unequal to itself, so a
        // value holding one is not equal to its own copy.
        return value_.float_ == other.value_.float_;
    case typeDouble:
        return value_.double_ == other.value_.double_;
    case typeBoolean:
        return value_.bool_ == other.value_.bool_;
    case typeString:
        // Equal pointers cover shared static text and two strings without text. A string without
        // text is not equal to an empty one.
        return value_.string_ == other.value_.string_ ||
               (value_.string_ && other.value_.string_ && std::strcmp(value_.string_, other.value_.string_) == 0);
    default:
    {
        const ObjectValues& mine = *value_.map_;
        const ObjectValues& theirs = *other.value_.map_;
        if (mine.size() != theirs.size())
            return false;
        // Both maps are sorted, so equal containers have equal entries at each step, whatever
        // order they were filled in.
        for (auto a = mine.begin(), b = theirs.begin(); a != mine.end(); ++a, ++b)
            if (!(a->key == b->key) || !(a->value == b->value))
                return false;
        return true;
    }
    }
}

// ---------------------------------------------------------------- comments

void Value::setComment(const char* comment, CommentPlacement placement)
{
    // comment must not be null. The check comes before the allocation, so a rejected text changes
    // nothing; an empty one is accepted.
    if (comment[0] != '\0' && comment[0] != '/')
        fail("Comments must start with /");
    // Room for all placements is made at the first comment, so a value without comments pays only
    // for a pointer.
    if (!comments_)
        comments_ = new CommentInfo[numberOfCommentPlacements];
    comments_[placement].setComment(comment);
}

void Value::setComment(const std::string& comment, CommentPlacement placement)
{
    setComment(comment.c_str(), placement);
}

bool Value::hasComment(CommentPlacement placement) const
{
    return comments_ && comments_[placement].comment_;
}

std::string Value::getComment(CommentPlacement placement) const
{
    // A missing comment gives an empty string, so use hasComment where the difference matters.
    return hasComment(placement) ? std::string(comments_[placement].comment_) : std::string();
}

std::string Value::toStyledString() const
{
    return StyledWriter().write(*this);
}

// ---------------------------------------------------------------- iteration

Value::const_iterator Value::begin() const
{
    // Walks stored entries only: an array with elements at 0 and 5 yields two, although its size()
    // is 6. Values that are no containers give default-constructed iterators from begin and end
    // alike.
    if (type_ == typeArray || type_ == typeObject)
        return const_iterator(value_.map_->begin());
    return const_iterator();
}

Value::const_iterator Value::end() const
{
    if (type_ == typeArray || type_ == typeObject)
        return const_iterator(value_.map_->end());
    return const_iterator();
}

// Does not turn null into a container, unlike operator[] and append.
Value::iterator Value::begin()
{
    if (type_ == typeArray || type_ == typeObject)
        return iterator(value_.map_->begin());
    return iterator();
}

Value::iterator Value::end()
{
    if (type_ == typeArray || type_ == typeObject)
        return iterator(value_.map_->end());
    return iterator();
}

} // namespace Json
