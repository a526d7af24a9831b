#pragma once

#include "Json/StaticString.h"
#include "Json/ValueType.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Json {

class ValueIterator;
class ValueConstIterator;

// A JSON value whose numbers keep their machine type: null, byte (the only
// unsigned type), short, int, long (64-bit), float, double, string, boolean,
// array or object.
//
// Arrays are maps from index to element: an element exists once created, the
// size is the highest stored index plus 1 and a missing element reads as null.
// Objects keep their members in strcmp order of the names. Strings are stored
// NUL-terminated, so a string holding a NUL byte is cut there.
//
// The elements and members of a container lie in one block in key order
// (ObjectValues): a reference to one of them, or an iterator, does not outlive
// the next element or member added to or removed from the same container.
//
// Threads: a value and everything it owns belong to one thread at a time;
// Value::null is shared by all threads and only read.
//
// Misuse: the conversions throw std::runtime_error as documented below. A
// read-only accessor on a value of another type than its container gives
// Value::null; a creating accessor, resize, append, removeMember or
// getMemberNames on another type than the container it names (or null)
// throws std::runtime_error, as does an index beyond 2147483647.
class Value
{
    friend class FastWriter;
    friend class Reader;
    friend class Tokenizer;

public:
    using Members = std::vector<std::string>;
    using iterator = ValueIterator;
    using const_iterator = ValueConstIterator;

    static const Value null;

    static constexpr unsigned char minByte = 0;
    static constexpr unsigned char maxByte = 255;
    static constexpr int16_t minSignedByte = -128;
    static constexpr int16_t maxSignedByte = 127;
    static constexpr int16_t minShort = -32768;
    static constexpr int16_t maxShort = 32767;
    static constexpr int32_t minInt = -2147483647 - 1;
    static constexpr int32_t maxInt = 2147483647;
    static constexpr int64_t minLong = -9223372036854775807L - 1;
    static constexpr int64_t maxLong = 9223372036854775807L;

    // A map key: an array index, or an object member name with the way the
    // key holds its text.
    class CZString
    {
    public:
        enum DuplicationPolicy
        {
            keepPointer = 0,   // points at text it does not own (a static text)
            ownCopy = 1,       // owns a copy made by the allocator
            copyWhenCopied = 2 // a probe: owns nothing, its copies own a copy
        };

        explicit CZString(int index) : index_(index), inline_(false) { text_.pointer = nullptr; }
        CZString(const char* text, DuplicationPolicy policy) : index_(policy), inline_(false) { text_.pointer = text; }
        // An ownCopy key of the length bytes at text. REQUIRES: no NUL among them.
        CZString(const char* text, std::size_t length);
        CZString(const CZString& other);
        CZString(CZString&& other) noexcept;
        CZString& operator=(const CZString&) = delete;
        ~CZString();

        // A copy that a key owns lies in the key itself when it is this short (NUL included), else
        // it comes from the value allocator.
        static constexpr size_t inlineNameSize = 24;

        // strcmp of the names for member keys, signed order of the indexes otherwise.
        bool operator<(const CZString& other) const;
        bool operator==(const CZString& other) const;

        int index() const { return index_; }
        const char* c_str() const { return inline_ ? text_.inlineName : text_.pointer; }
        bool isStaticString() const { return !inline_ && text_.pointer && index_ == keepPointer; }

    private:
        // Makes the key an owned copy of the size - 1 bytes at text and a NUL.
        void copyName(const char* text, std::size_t size);

        // No member points into the key itself, so a key may be moved by copying its bytes
        // (ObjectValues does, and leaves the source unused).
        union Text
        {
            const char* pointer;             // null for an index
            char inlineName[inlineNameSize]; // the owned copy of a short name
        } text_;
        int index_;   // the index, or the DuplicationPolicy of a member name
        bool inline_; // the name lies in text_.inlineName
    };

    // The entries of an array or object (Json/ObjectValues.h).
    class ObjectValues;

    // The three comment slots of a value, allocated together on the first setComment.
    struct CommentInfo
    {
        CommentInfo() = default;
        CommentInfo(const CommentInfo&) = delete;
        CommentInfo& operator=(const CommentInfo&) = delete;
        ~CommentInfo();

        void setComment(const char* text);

        char* comment_ = nullptr; // owned; null when the slot is empty
    };

    Value(ValueType type = typeNull);
    Value(unsigned char value);
    Value(short value);
    Value(int value);
    Value(long value);
    Value(float value);
    Value(double value);
    Value(bool value);
    Value(const char* value); // a null pointer gives the empty string without text
    Value(const char* begin, const char* end);
    Value(const std::string& value);
    Value(const StaticString& value); // points at the text, owns nothing
    Value(const Value& other);        // deep copy, comments included
    Value(Value&& other) noexcept;    // takes everything, comments included
    ~Value();

    // Copy or move the other value's type and payload in; this value keeps its
    // own comments.
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    // Exchanges type and payload; both values keep their comments.
    void swap(Value& other) noexcept;

    ValueType type() const { return static_cast<ValueType>(type_); }

    bool isNull() const { return type_ == typeNull; }
    bool isByte() const { return type_ == typeByte; }
    bool isShort() const { return type_ == typeShort; }
    bool isInt() const { return type_ == typeInt; }
    bool isLong() const { return type_ == typeLong; }
    bool isFloat() const { return type_ == typeFloat; }
    bool isDouble() const { return type_ == typeDouble; }
    bool isString() const { return type_ == typeString; }
    bool isBool() const { return type_ == typeBoolean; }
    bool isIntegral() const; // byte, short, int, long and boolean
    bool isNumeric() const;  // the integral types, float and double
    bool isArray() const { return type_ == typeArray || type_ == typeNull; }
    bool isObject() const { return type_ == typeObject || type_ == typeNull; }
    bool operator!() const { return isNull(); }

    // Conversions; a value out of the target's range, or of a type that does not
    // convert, throws std::runtime_error. Floating values are truncated toward zero.
    unsigned char asByte() const;
    short asShort() const;
    int asInt() const;
    long asLong() const;
    float asFloat() const;
    double asDouble() const;
    bool asBool() const;
    std::string asString() const;
    // The stored text of a string value; null for the empty string without text
    // and for every other type.
    const char* asCString() const;
    bool isConvertibleTo(ValueType other) const;

    unsigned long size() const;
    bool empty() const;
    bool isValidIndex(unsigned long index) const { return index < size(); }
    void clear();
    void resize(unsigned long newSize);

    // Creating accessors: null becomes an array (an object for names) and a
    // missing element or member is created as null.
    Value& operator[](unsigned long index);
    // int and unsigned int indexes match exactly, so v[0] and v[0u] are not ambiguous; a negative
    // index throws.
    Value& operator[](int index);
    Value& operator[](unsigned int index) { return (*this)[static_cast<unsigned long>(index)]; }
    Value& operator[](const char* key);
    Value& operator[](const std::string& key);
    Value& operator[](const StaticString& key); // a new member's name points at the text
    // Read-only accessors: Value::null when there is nothing to return.
    const Value& operator[](unsigned long index) const;
    const Value& operator[](int index) const;
    const Value& operator[](unsigned int index) const { return (*this)[static_cast<unsigned long>(index)]; }
    const Value& operator[](const char* key) const;
    const Value& operator[](const std::string& key) const;

    // Assigns the value to element size() and returns that element.
    Value& append(const Value& value);
    Value& append(Value&& value);

    Value get(unsigned long index, const Value& defaultValue) const;
    Value get(const char* key, const Value& defaultValue) const;
    Value get(const std::string& key, const Value& defaultValue) const;
    bool isMember(const char* key) const;
    bool isMember(const std::string& key) const;
    Value removeMember(const char* key);
    Value removeMember(const std::string& key);
    Members getMemberNames() const;

    // Ordering: by type code first, then by payload.
    bool operator<(const Value& other) const;
    bool operator<=(const Value& other) const { return !(other < *this); }
    bool operator>=(const Value& other) const { return !(*this < other); }
    bool operator>(const Value& other) const { return other < *this; }
    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

    // A comment must be empty or start with "/" (else std::runtime_error, and
    // the slot keeps its text).
    void setComment(const char* comment, CommentPlacement placement);
    void setComment(const std::string& comment, CommentPlacement placement);
    bool hasComment(CommentPlacement placement) const;
    std::string getComment(CommentPlacement placement) const;

    // The text Json::StyledWriter writes for this value.
    std::string toStyledString() const;

    // Iteration over the elements of an array or the members of an object in
    // key order; for other types begin() and end() are the same null iterator.
    // The iterator classes are in Json/ValueIterator.h and Json/ValueConstIterator.h.
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

private:
    struct NullTag
    {
    };
    explicit constexpr Value(NullTag) : value_(), type_(typeNull), allocated_(0), comments_(nullptr) {}

    // The bounds and failure texts of one integral as* conversion (Value.cpp).
    struct IntegralTarget;
    template <class Integer>
    Integer asIntegral(const IntegralTarget& target) const;

    // The type code of a member that the reader has made for a value it has not read yet: see
    // ObjectValues::memberForReading. No value outside the reader's work has it.
    static constexpr unsigned typeUnread = 0xFF;

    ObjectValues& arrayMap();  // null becomes an array; throws for other types
    ObjectValues& objectMap(); // null becomes an object; throws for other types
    const Value& find(const char* key) const;
    Value& resolveMember(const char* key, CZString::DuplicationPolicy policy);
    Value& resolveMember(CZString&& key);
    // For the reader: a new null element at index of the elements, which lies above every stored one.
    static Value& appendNull(ObjectValues& elements, unsigned long index);
    void setString(const char* text, size_t length);
    static ObjectValues* newMap();

    union ValueHolder
    {
        unsigned char byte_;
        short short_;
        int int_;
        long long_;
        float float_;
        double double_;
        bool bool_;
        char* string_;
        ObjectValues* map_;
    } value_;
    unsigned type_ : 8;
    unsigned allocated_ : 1; // value_.string_ is owned
    CommentInfo* comments_;  // the three slots, or null before the first comment

    // For the reader, which mostly fills values it has just made: gives this value a number or
    // boolean, in place when it is null, and keeps its comments.
    template <class Scalar>
    void assignScalar(ValueType type, Scalar ValueHolder::*member, Scalar payload)
    {
        if (type_ != typeNull)
        {
            Value previous{NullTag()};
            swap(previous); // freed here
        }
        value_ = ValueHolder();
        value_.*member = payload;
        type_ = type;
    }
    // The same for an array or object of the entries of map, which the value takes (a container
    // of ObjectValues::takeEntries).
    void assignContainer(ValueType type, ObjectValues* map) noexcept
    {
        if (type_ != typeNull)
        {
            Value previous{NullTag()};
            swap(previous);
        }
        value_.map_ = map;
        type_ = type;
    }
    // The same for a string of the length bytes at text.
    void assignString(const char* text, std::size_t length)
    {
        if (type_ != typeNull)
        {
            Value previous{NullTag()};
            swap(previous);
        }
        value_.string_ = nullptr;
        type_ = typeString;
        setString(text, length);
    }
};

} // namespace Json
