/*
 * Turns the members of a JSON object into typed C++ values, taken either from a parsed tree or
 * from checked text in place. A set m_document selects the text, otherwise the tree at m_current
 * is read; the field index picks a name from the top table of m_scopes, and the member found goes
 * to a converter for scalars, text, Anys or sequences. Nested records call back into the same
 * reader, so readRecord moves the current value and the name table for their duration. Record
 * sequences span several calls, a header and then its elements, with the place kept in m_arrays.
 * Text passes through the shared buffer m_utf8 unless it can go straight to its destination.
 */
#include "JsonEncoding/PacketExtractor.h"

#include "Encoding/AsciiText.h"
#include "JsonEncoding/Base64.h"
#include "JsonEncoding/InternalException.h"
#include "ZERB/IRecord.h"
#include "ZERB/TypeInfo.h"

#include <cassert>
#include <stdexcept>
#include <type_traits>

namespace JsonEncoding {

namespace {

[[noreturn]] void notAnArray()
{
    throw std::runtime_error("json object is not an array");
}

// Only an object, or null (a record that wrote nothing), holds a record's fields.
void requireObject(const Json::Value& value)
{
    if (!value.isObject())
        throw std::runtime_error("json object is not an object");
}

// An absent member also arrives here as a null item, so a record missing from the text is accepted
// and its fields read as absent.
void requireObject(const TextDocument::Item& item)
{
    if (item.kind != TextDocument::Kind::Object && item.kind != TextDocument::Kind::Null)
        throw std::runtime_error("json object is not an object");
}

// A scalar of the text as T without the tree's value, where the conversion is plain: any number
// to a floating type or a boolean, an integer inside T's range, null, true and false. False for
// the rest (strings, containers, numbers out of range or with a fraction), whose conversion and
// failure the tree's value gives.
template <class T>
bool readPlain(const TextDocument& document, const TextDocument::Item& item, T& value)
{
    switch (item.kind)
    {
    case TextDocument::Kind::Number:
    {
        Json::Tokenizer::Number number;
        document.number(item, number);
        // Any number other than zero is true, so 0.5 gives true while 0 and 0.0 give false.
        if constexpr (std::is_same<T, bool>::value)
            value = number.integral ? number.integer != 0 : number.floating != 0.0; // a NaN is true
        else if constexpr (std::is_floating_point<T>::value)
            // A long narrows to a float in one rounding, as the tree converts it.
            value = number.integral ? static_cast<T>(number.integer) : static_cast<T>(number.floating);
        else
        {
            // For a byte, 200 is taken here, but 300 and 1.5 return false with value untouched,
            // and the caller lets the tree's conversion decide.
            if (!number.integral || !integerFits<T>(number.integer))
                return false;
            value = static_cast<T>(number.integer);
        }
        return true;
    }
    case TextDocument::Kind::Null:
    case TextDocument::Kind::False:
        value = T(0);
        return true;
    case TextDocument::Kind::True:
        value = T(1);
        return true;
    default:
        return false;
    }
}

// The scalar reads of fields and sequence elements, from a tree or from a text.
template <class T, T (Json::Value::*As)() const>
struct ReadAs
{
    // Null when a tree is read; only the overload for text items uses it.
    const TextDocument* document;

    T operator()(const Json::Value& element) const { return (element.*As)(); }
    T operator()(const TextDocument::Item& element) const
    {
        // Starts without a value: readPlain sets it whenever it returns true, and the fallback
        // assigns it otherwise.
        T value;
        if (!readPlain(*document, element, value))
            value = (document->value(element).*As)();
        return value;
    }
    // Assigning form for sequences. Target is a forwarding reference because an element of
    // std::vector<bool> is a temporary proxy, which a plain T& could not bind to.
    template <class Source, class Target>
    void operator()(const Source& element, Target&& value) const
    {
        value = (*this)(element);
    }
};

} // namespace

PacketExtractor::PacketExtractor(ZERB::IPacket* packet)
    : m_packet(packet), m_current(nullptr), m_document(nullptr), m_at{TextDocument::Kind::Null, 0, 0}
{
}

PacketExtractor::~PacketExtractor() = default;

void PacketExtractor::init(const char* charset, bool openLater)
{
    m_text.init(ZERB::TextDirection::FromUtf8, charset, openLater);
}

void PacketExtractor::setCurrent(const Json::Value* value)
{
    m_current = value;
    // Clearing the document is what switches the reader to the tree, because the field reads test
    // m_document first. The stacks of scopes and open arrays are left as they are.
    m_document = nullptr;
}

void PacketExtractor::setDocument(TextDocument* document, const TextDocument::Item& at)
{
    m_document = document;
    m_at = at;
    m_current = nullptr;
}

const Json::Value& PacketExtractor::member(int field)
{
    assert(m_current && !m_scopes.empty());
    requireObject(*m_current);
    // Read-only access: an absent member is the shared null value and the tree stays as received.
    return (*m_current)[m_scopes.back()[field]];
}

// Needs no separate result for absence: the lookup's answer is dropped because an item that was
// not found reads as null.
const PacketExtractor::Item PacketExtractor::memberItem(int field)
{
    assert(m_document && !m_scopes.empty());
    requireObject(m_at);
    Item found;
    m_document->member(m_at, m_scopes.back()[field], found);
    return found;
}

// For a text, the value handed to convert is a temporary that ends with the call, so convert must
// copy what it needs and keep no reference to it.
template <class Convert>
auto PacketExtractor::scalar(int field, Convert convert)
{
    if (m_document)
        return convert(m_document->value(memberItem(field)));
    return convert(member(field));
}

template <class T, T (Json::Value::*As)() const>
T PacketExtractor::getScalar(int field)
{
    const ReadAs<T, As> read{m_document};
    if (m_document)
        return read(memberItem(field));
    return read(member(field));
}

void PacketExtractor::readRecord(const Json::Value& source, ZERB::IRecord& record)
{
    // Checked before anything is moved, so a refused source leaves the current value and the
    // scopes unchanged.
    requireObject(source);
    // The outer value waits in a local variable, so records inside records restore their parents
    // in reverse order as the calls return.
    const Json::Value* const outer = m_current;
    m_current = &source;
    enterScope(record.getFieldNameScope());
    record.extractSelf(*this);
    leaveScope();
    m_current = outer;
}

void PacketExtractor::readRecord(const Item& source, ZERB::IRecord& record)
{
    requireObject(source);
    // A copy, not a reference, since m_at itself is overwritten by the next statement.
    const Item outer = m_at;
    m_at = source;
    enterScope(record.getFieldNameScope());
    record.extractSelf(*this);
    leaveScope();
    m_at = outer;
}

void PacketExtractor::loadUtf8(Json::Value const& json)
{
    if (const char* text = json.asCString())
        m_utf8.assign(text);
    else
        m_utf8 = json.asString(); // "" for null and the empty string; a boolean's word; else throws
}

void PacketExtractor::loadUtf8(const Item& item)
{
    switch (item.kind)
    {
    case TextDocument::Kind::String:
        m_document->text(item, m_utf8);
        break;
    case TextDocument::Kind::Array:
        // Only the type matters to the refusal, not the elements.
        m_utf8 = Json::Value(Json::typeArray).asString();
        break;
    case TextDocument::Kind::Object:
        m_utf8 = Json::Value(Json::typeObject).asString();
        break;
    // Null, booleans and numbers are built as a small value and sent through the tree's overload,
    // so both sources give the same text or the same failure.
    default:
        loadUtf8(m_document->value(item));
        break;
    }
}

void PacketExtractor::convertUtf8(std::string& text)
{
    // ASCII has the same bytes in UTF-8 and in a narrow set that keeps it, so a copy is enough.
    // The converter is not asked for here, which lets one that opens late stay closed.
    if (m_text.narrowKeepsAscii() && ZERB::AsciiText::isAscii(m_utf8))
    {
        text.assign(m_utf8);
        return;
    }
    text.clear();
    m_text.narrow().convert(m_utf8, text);
}

void PacketExtractor::convertUtf8(std::wstring& text)
{
    // The wide target does not depend on the narrow set, so no second condition is needed: each
    // ASCII byte widens to the character of equal value, 0x41 to L'A'.
    if (ZERB::AsciiText::isAscii(m_utf8))
    {
        text.assign(m_utf8.begin(), m_utf8.end());
        return;
    }
    text.clear();
    m_text.wide().convert(m_utf8, text);
}

// Serves every pairing except a text item read into std::string, for which the non-template
// overload below is chosen. Each call overwrites m_utf8.
template <class Source, class T>
void PacketExtractor::getText(Source const& source, T& text)
{
    loadUtf8(source);
    convertUtf8(text);
}

void PacketExtractor::getText(const Item& item, std::string& text)
{
    // Anything but a string needs loadUtf8 to convert or refuse it, and a narrow set that changes
    // ASCII needs the converter even for plain letters.
    if (item.kind != TextDocument::Kind::String || !m_text.narrowKeepsAscii())
    {
        loadUtf8(item);
        convertUtf8(text);
        return;
    }
    // Text that the narrow conversion keeps as it is goes straight into its destination.
    m_document->text(item, text);
    // The text is still UTF-8 at this point. Pure ASCII is already the final result; a two-byte
    // character such as C3 A9 fails the test and must be converted.
    if (ZERB::AsciiText::isAscii(text))
        return;
    // Moves the UTF-8 bytes into the converter's source without copying them. What text receives
    // in exchange is leftover content, which convertUtf8 clears.
    m_utf8.swap(text);
    convertUtf8(text);
}

template <class T, class Read>
void PacketExtractor::getSequence(Json::Value const& json, std::vector<T>& values, Read read)
{
    if (!json.isArray())
        notAnArray();
    const unsigned long size = json.size();
    // Elements already in the vector keep their old values through the resize, so read has to
    // assign each one completely.
    values.resize(size);
    for (unsigned long i = 0; i < size; ++i)
        read(json[i], values[i]);
}

template <class T, class Read>
void PacketExtractor::getSequence(const Item& item, std::vector<T>& values, Read read)
{
    if (item.kind != TextDocument::Kind::Array && item.kind != TextDocument::Kind::Null)
        notAnArray();
    // Sized before the iterator is taken, because a resize may move the storage. The iterator then
    // relies on forEachElement visiting as many elements as size reported.
    values.resize(m_document->size(item));
    auto value = values.begin();
    m_document->forEachElement(item, [&](const Item& element) { read(element, *value++); });
}

template <class T>
void PacketExtractor::getTextSequence(int field, std::vector<T>& values)
{
    // One generic lambda works for both sources and both text widths: the types of its arguments
    // select the getText overload.
    auto read = [this](const auto& element, auto&& text) { getText(element, text); };
    if (m_document)
        getSequence(memberItem(field), values, read);
    else
        getSequence(member(field), values, read);
}

// The Any takes the type that the JSON value holds, so a byte stays a byte and is not widened.
// Only arrays test depth: for [[1]] read at depth 1 the outer array is tested with 1, the inner
// with 2, and the number not at all.
template <class S>
void PacketExtractor::getAny(Json::Value const& json, ZERB::BasicAny<S>& value, std::size_t depth)
{
    using Any = ZERB::BasicAny<S>;
    using ZERB::TypeInfo;
    switch (json.type())
    {
    case Json::typeNull:
        value = Any();
        break;
    case Json::typeByte:
        value = json.asByte();
        break;
    case Json::typeShort:
        value = json.asShort();
        break;
    case Json::typeInt:
        value = json.asInt();
        break;
    case Json::typeLong:
        value = json.asLong();
        break;
    case Json::typeFloat:
        value = json.asFloat();
        break;
    case Json::typeDouble:
        value = json.asDouble();
        break;
    case Json::typeString:
        // Creates an empty string inside the Any first, so the text is converted directly into it
        // through the reference instead of being copied in afterwards.
        value.init(TypeInfo(TypeInfo::String, TypeInfo::Single));
        getText(json, ZERB::any_cast<S&>(value));
        break;
    case Json::typeBoolean:
        value = json.asBool();
        break;
    case Json::typeArray:
        // Tested before the vector is made and before recursing, which bounds the call stack by
        // the permitted nesting however deep the input is. The Any is emptied first, so no earlier
        // content survives the throw.
        if (!Any::isNestingDepthAllowed(depth))
        {
            value = Any();
            throw InternalException::fromPeer("vectors of Any values nest deeper than 512 levels");
        }
        value.init(TypeInfo(TypeInfo::AnyValue, TypeInfo::Vector));
        getAnySequence(json, ZERB::any_cast<std::vector<Any>&>(value), depth + 1);
        break;
    default: // an object
        value = Any();
        throw std::runtime_error("JsonEncoding::PacketExtractor::json2Any encountered invalid json object type");
    }
}

// Passes depth to the elements unchanged, since the caller has already counted the vector that
// holds them.
template <class S>
void PacketExtractor::getAnySequence(Json::Value const& json, std::vector<ZERB::BasicAny<S>>& values, std::size_t depth)
{
    if (json.type() == Json::typeObject)
        notAnArray();
    // Null and scalars have no elements.
    const unsigned long size = json.size();
    values.resize(size);
    for (unsigned long i = 0; i < size; ++i)
        getAny(json[i], values[i], depth);
}

ZERB::IPacket* PacketExtractor::getPacket() const
{
    return m_packet;
}

void PacketExtractor::enterScope(char const** names)
{
    // Only the pointer is stored, so the table must stay alive until the matching leaveScope.
    m_scopes.push_back(names);
}

void PacketExtractor::leaveScope()
{
    // Needs an earlier enterScope that is still open, as pop_back requires a non-empty stack.
    m_scopes.pop_back();
}

void PacketExtractor::extractString(int const& field, std::string& value)
{
    if (m_document)
        getText(memberItem(field), value);
    else
        getText(member(field), value);
}

void PacketExtractor::extractString(int const& field, std::wstring& value)
{
    if (m_document)
        getText(memberItem(field), value);
    else
        getText(member(field), value);
}

void PacketExtractor::extractBool(int const& field, bool& value)
{
    value = getScalar<bool, &Json::Value::asBool>(field);
}

void PacketExtractor::extractByte(int const& field, unsigned char& value)
{
    // From a text, 255 is read directly, while 256 and -1 are left to asByte.
    value = getScalar<unsigned char, &Json::Value::asByte>(field);
}

void PacketExtractor::extractShort(int const& field, short& value)
{
    value = getScalar<short, &Json::Value::asShort>(field);
}

void PacketExtractor::extractInt(int const& field, int& value)
{
    value = getScalar<int, &Json::Value::asInt>(field);
}

void PacketExtractor::extractLong(int const& field, long& value)
{
    value = getScalar<long, &Json::Value::asLong>(field);
}

void PacketExtractor::extractFloat(int const& field, float& value)
{
    // Integers beyond 24 significant bits are rounded: 16777217 from a text becomes 16777216.
    value = getScalar<float, &Json::Value::asFloat>(field);
}

void PacketExtractor::extractDouble(int const& field, double& value)
{
    value = getScalar<double, &Json::Value::asDouble>(field);
}

void PacketExtractor::extractRecord(int const& field, ZERB::IRecord& record)
{
    // A missing member still runs the record's extractSelf, with each of its fields reading as
    // absent.
    if (m_document)
        readRecord(memberItem(field), record);
    else
        readRecord(member(field), record);
}

void PacketExtractor::extractAny(int const& field, ZERB::AnyA& value)
{
    // An Any is a tree by nature: a text's member is built as one.
    scalar(field, [&](const Json::Value& json) { getAny(json, value, 1); });
}

void PacketExtractor::extractAny(int const& field, ZERB::AnyW& value)
{
    // Depth starts at 1 because an array found here would itself be the first level of nesting.
    scalar(field, [&](const Json::Value& json) { getAny(json, value, 1); });
}

void PacketExtractor::extractStringSequence(int const& field, std::vector<std::string>& value)
{
    getTextSequence(field, value);
}

void PacketExtractor::extractStringSequence(int const& field, std::vector<std::wstring>& value)
{
    getTextSequence(field, value);
}

template <class T, T (Json::Value::*As)() const>
void PacketExtractor::getScalarSequence(int field, std::vector<T>& values)
{
    const ReadAs<T, As> read{m_document};
    if (!m_document)
    {
        getSequence(member(field), values, read);
        return;
    }
    const Item item = memberItem(field);
    // Integers are written through a plain pointer to the vector's storage. std::vector<bool>
    // packs its elements and offers no such pointer, so it goes element by element, as the
    // floating types do.
    if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value)
    {
        if (item.kind != TextDocument::Kind::Array && item.kind != TextDocument::Kind::Null)
            notAnArray();
        // Must come before data() is taken, since growing the vector can move its storage.
        values.resize(m_document->size(item));
        m_document->readIntegers(item, values.data(), read);
    }
    else
        getSequence(item, values, read);
}

void PacketExtractor::extractBoolSequence(int const& field, std::vector<bool>& value)
{
    getScalarSequence<bool, &Json::Value::asBool>(field, value);
}

// Works on whatever m_utf8 holds, so loadUtf8 must have run just before.
void PacketExtractor::decodeBytes(std::vector<unsigned char>& value)
{
    if (m_text.narrowKeepsAscii() && ZERB::AsciiText::isAscii(m_utf8))
    {
        Base64::decode(m_utf8, value);
        return;
    }
    // Base64 text passes the narrow conversion like any narrow text.
    m_narrowText.clear();
    m_text.narrow().convert(m_utf8, m_narrowText);
    Base64::decode(m_narrowText, value);
}

void PacketExtractor::extractByteSequence(int const& field, std::vector<unsigned char>& value)
{
    if (!m_document)
    {
        loadUtf8(member(field));
        decodeBytes(value);
        return;
    }
    const Item item = memberItem(field);
    // Left unset until plainText fills them, so the order of the conditions below matters: the
    // range may be examined only after plainText has succeeded.
    const char* begin;
    const char* end;
    // Base64 text without escapes is decoded where it lies, when the narrow conversion would
    // leave it as it is.
    if (item.kind == TextDocument::Kind::String && m_text.narrowKeepsAscii() &&
        m_document->plainText(item, begin, end) &&
        ZERB::AsciiText::isAscii(begin, static_cast<std::size_t>(end - begin)))
    {
        Base64::decode(begin, static_cast<std::size_t>(end - begin), value);
        return;
    }
    // Reached by strings with escapes, among others: AP\/\/ must first become AP//, which decodes
    // to the bytes 00 FF FF. A missing member loads as empty text.
    loadUtf8(item);
    decodeBytes(value);
}

void PacketExtractor::extractShortSequence(int const& field, std::vector<short>& value)
{
    getScalarSequence<short, &Json::Value::asShort>(field, value);
}

void PacketExtractor::extractIntSequence(int const& field, std::vector<int>& value)
{
    getScalarSequence<int, &Json::Value::asInt>(field, value);
}

void PacketExtractor::extractLongSequence(int const& field, std::vector<long>& value)
{
    getScalarSequence<long, &Json::Value::asLong>(field, value);
}

void PacketExtractor::extractFloatSequence(int const& field, std::vector<float>& value)
{
    // Takes the element by element route, where integers in the array are accepted as well as
    // fractions.
    getScalarSequence<float, &Json::Value::asFloat>(field, value);
}

void PacketExtractor::extractDoubleSequence(int const& field, std::vector<double>& value)
{
    getScalarSequence<double, &Json::Value::asDouble>(field, value);
}

void PacketExtractor::extractAnySequence(int const& field, std::vector<ZERB::AnyA>& value)
{
    // The outer vector is the destination itself and not an Any, so it does not count as a level:
    // in [[1]] the inner array is tested at depth 1, where extractAny would test it at 2.
    scalar(field, [&](const Json::Value& json) { getAnySequence(json, value, 1); });
}

void PacketExtractor::extractAnySequence(int const& field, std::vector<ZERB::AnyW>& value)
{
    scalar(field, [&](const Json::Value& json) { getAnySequence(json, value, 1); });
}

void PacketExtractor::extractRecordSequenceHeader(int const& field, unsigned long& count)
{
    if (m_document)
    {
        const Item array = memberItem(field);
        if (array.kind == TextDocument::Kind::Object)
            notAnArray();
        // Null and scalars hold no records.
        count = m_document->size(array);
        // Nothing is pushed for an empty sequence, so no element call may follow; the entry would
        // otherwise stay open, as only the last element removes it.
        if (count == 0)
            return;
        // The entry has to copy m_at before the next statement replaces it, or the way back to the
        // parent object would be lost.
        m_arrays.push_back(CurrentArray{nullptr, 0, count, m_at, m_document->elements(array)});
        m_at = array;
        return;
    }
    const Json::Value& array = member(field);
    if (array.type() == Json::typeObject)
        notAnArray();
    count = array.size();
    if (count == 0)
        return;
    // The text members of the entry are only placeholders here, as the tree is walked by index.
    // The address kept below stays valid because member returns a reference into the tree, not a
    // copy.
    m_arrays.push_back(CurrentArray{m_current, 0, count, m_at, TextDocument::Cursor{0}});
    m_current = &array;
}

void PacketExtractor::extractRecordSequenceElem(ZERB::IRecord& element)
{
    assert(!m_arrays.empty());
    // The entry is looked up afresh here and again afterwards: a record sequence inside the
    // element pushes onto m_arrays, which may move the entries and leave an older reference
    // dangling.
    if (m_document)
        readRecord(m_document->element(m_arrays.back().next), element);
    else
        readRecord((*m_current)[static_cast<unsigned long>(m_arrays.back().index)], element);
    // The element's own record sequences have come and gone above this entry.
    CurrentArray& open = m_arrays.back();
    // With a count of 3 the index becomes 1, 2 and then 3, and the third call makes the parent
    // object current again so that its next fields can be read. The parent is restored before
    // pop_back, which destroys the entry that open refers to.
    if (++open.index == open.count)
    {
        m_current = open.parent;
        m_at = open.parentItem;
        m_arrays.pop_back();
    }
}

// Uses neither the current value nor the scopes, so it works without setCurrent; strings still
// need the converters that init prepares.
void PacketExtractor::json2Any(Json::Value const& json, ZERB::AnyA& value)
{
    getAny(json, value, 1);
}

void PacketExtractor::json2Any(Json::Value const& json, ZERB::AnyW& value)
{
    getAny(json, value, 1);
}

// Also independent of the current value. Counting starts at 1 for the elements, as in
// extractAnySequence.
void PacketExtractor::json2AnySequence(Json::Value const& json, std::vector<ZERB::AnyA>& values)
{
    getAnySequence(json, values, 1);
}

void PacketExtractor::json2AnySequence(Json::Value const& json, std::vector<ZERB::AnyW>& values)
{
    getAnySequence(json, values, 1);
}

} // namespace JsonEncoding
