#include "JsonEncoding/PacketExtractor.h"

#include "ZERB/AsciiText.h"
#include "JsonEncoding/Base64.h"
#include "JsonEncoding/InternalException.h"
#include "ZERB/IRecord.h"
#include "ZERB/TypeInfo.h"

#include <cassert>
#include <stdexcept>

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

} // namespace

PacketExtractor::PacketExtractor(ZERB::IPacket* packet) : m_packet(packet), m_current(nullptr)
{
}

PacketExtractor::~PacketExtractor() = default;

void PacketExtractor::init(const char* charset)
{
    m_text.init(ZERB::TextDirection::FromUtf8, charset);
}

void PacketExtractor::setCurrent(const Json::Value* value)
{
    m_current = value;
}

const Json::Value& PacketExtractor::member(int field)
{
    assert(m_current && !m_scopes.empty());
    requireObject(*m_current);
    // Read-only access: an absent member is the shared null value and the tree stays as received.
    return (*m_current)[m_scopes.back()[field]];
}

void PacketExtractor::readRecord(const Json::Value& source, ZERB::IRecord& record)
{
    requireObject(source);
    const Json::Value* const outer = m_current;
    m_current = &source;
    enterScope(record.getFieldNameScope());
    record.extractSelf(*this);
    leaveScope();
    m_current = outer;
}

void PacketExtractor::loadUtf8(Json::Value const& json)
{
    if (const char* text = json.asCString())
        m_utf8.assign(text);
    else
        m_utf8 = json.asString(); // "" for null and the empty string; a boolean's word; else throws
}

void PacketExtractor::getText(Json::Value const& json, std::string& text)
{
    loadUtf8(json);
    if (m_text.narrowKeepsAscii() && ZERB::AsciiText::isAscii(m_utf8))
    {
        text.assign(m_utf8);
        return;
    }
    text.clear();
    m_text.narrow().convert(m_utf8, text);
}

void PacketExtractor::getText(Json::Value const& json, std::wstring& text)
{
    loadUtf8(json);
    if (ZERB::AsciiText::isAscii(m_utf8))
    {
        text.assign(m_utf8.begin(), m_utf8.end());
        return;
    }
    text.clear();
    m_text.wide().convert(m_utf8, text);
}

template <class T, class Read>
void PacketExtractor::getSequence(Json::Value const& json, std::vector<T>& values, Read read)
{
    if (!json.isArray())
        notAnArray();
    const unsigned long size = json.size();
    values.resize(size);
    for (unsigned long i = 0; i < size; ++i)
        values[i] = read(json[i]);
}

template <class T>
void PacketExtractor::getTextSequence(Json::Value const& json, std::vector<T>& values)
{
    if (!json.isArray())
        notAnArray();
    const unsigned long size = json.size();
    values.resize(size);
    for (unsigned long i = 0; i < size; ++i)
        getText(json[i], values[i]);
}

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
        value.init(TypeInfo(TypeInfo::String, TypeInfo::Single));
        getText(json, ZERB::any_cast<S&>(value));
        break;
    case Json::typeBoolean:
        value = json.asBool();
        break;
    case Json::typeArray:
        if (!Any::isNestingDepthAllowed(depth))
        {
            value = Any();
            throw InternalException("vectors of Any values nest deeper than 512 levels", true);
        }
        value.init(TypeInfo(TypeInfo::AnyValue, TypeInfo::Vector));
        getAnySequence(json, ZERB::any_cast<std::vector<Any>&>(value), depth + 1);
        break;
    default: // an object
        value = Any();
        throw std::runtime_error("JsonEncoding::PacketExtractor::json2Any encountered invalid json object type");
    }
}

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
    m_scopes.push_back(names);
}

void PacketExtractor::leaveScope()
{
    m_scopes.pop_back();
}

void PacketExtractor::extractString(int const& field, std::string& value)
{
    getText(member(field), value);
}

void PacketExtractor::extractString(int const& field, std::wstring& value)
{
    getText(member(field), value);
}

void PacketExtractor::extractBool(int const& field, bool& value)
{
    value = member(field).asBool();
}

void PacketExtractor::extractByte(int const& field, unsigned char& value)
{
    value = member(field).asByte();
}

void PacketExtractor::extractShort(int const& field, short& value)
{
    value = member(field).asShort();
}

void PacketExtractor::extractInt(int const& field, int& value)
{
    value = member(field).asInt();
}

void PacketExtractor::extractLong(int const& field, long& value)
{
    value = member(field).asLong();
}

void PacketExtractor::extractFloat(int const& field, float& value)
{
    value = member(field).asFloat();
}

void PacketExtractor::extractDouble(int const& field, double& value)
{
    value = member(field).asDouble();
}

void PacketExtractor::extractRecord(int const& field, ZERB::IRecord& record)
{
    readRecord(member(field), record);
}

void PacketExtractor::extractAny(int const& field, ZERB::AnyA& value)
{
    getAny(member(field), value, 1);
}

void PacketExtractor::extractAny(int const& field, ZERB::AnyW& value)
{
    getAny(member(field), value, 1);
}

void PacketExtractor::extractStringSequence(int const& field, std::vector<std::string>& value)
{
    getTextSequence(member(field), value);
}

void PacketExtractor::extractStringSequence(int const& field, std::vector<std::wstring>& value)
{
    getTextSequence(member(field), value);
}

void PacketExtractor::extractBoolSequence(int const& field, std::vector<bool>& value)
{
    getSequence(member(field), value, [](const Json::Value& element) { return element.asBool(); });
}

void PacketExtractor::extractByteSequence(int const& field, std::vector<unsigned char>& value)
{
    loadUtf8(member(field));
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

void PacketExtractor::extractShortSequence(int const& field, std::vector<short>& value)
{
    getSequence(member(field), value, [](const Json::Value& element) { return element.asShort(); });
}

void PacketExtractor::extractIntSequence(int const& field, std::vector<int>& value)
{
    getSequence(member(field), value, [](const Json::Value& element) { return element.asInt(); });
}

void PacketExtractor::extractLongSequence(int const& field, std::vector<long>& value)
{
    getSequence(member(field), value, [](const Json::Value& element) { return element.asLong(); });
}

void PacketExtractor::extractFloatSequence(int const& field, std::vector<float>& value)
{
    getSequence(member(field), value, [](const Json::Value& element) { return element.asFloat(); });
}

void PacketExtractor::extractDoubleSequence(int const& field, std::vector<double>& value)
{
    getSequence(member(field), value, [](const Json::Value& element) { return element.asDouble(); });
}

void PacketExtractor::extractAnySequence(int const& field, std::vector<ZERB::AnyA>& value)
{
    getAnySequence(member(field), value, 1);
}

void PacketExtractor::extractAnySequence(int const& field, std::vector<ZERB::AnyW>& value)
{
    getAnySequence(member(field), value, 1);
}

void PacketExtractor::extractRecordSequenceHeader(int const& field, unsigned long& count)
{
    const Json::Value& array = member(field);
    if (array.type() == Json::typeObject)
        notAnArray();
    // Null and scalars hold no records.
    count = array.size();
    if (count == 0)
        return;
    m_arrays.push_back(CurrentArray{m_current, 0, count});
    m_current = &array;
}

void PacketExtractor::extractRecordSequenceElem(ZERB::IRecord& element)
{
    assert(!m_arrays.empty());
    const Json::Value* const array = m_current;
    readRecord((*array)[static_cast<unsigned long>(m_arrays.back().index)], element);
    // The element's own record sequences have come and gone above this entry.
    CurrentArray& open = m_arrays.back();
    if (++open.index == open.count)
    {
        m_current = open.parent;
        m_arrays.pop_back();
    }
}

void PacketExtractor::json2Any(Json::Value const& json, ZERB::AnyA& value)
{
    getAny(json, value, 1);
}

void PacketExtractor::json2Any(Json::Value const& json, ZERB::AnyW& value)
{
    getAny(json, value, 1);
}

void PacketExtractor::json2AnySequence(Json::Value const& json, std::vector<ZERB::AnyA>& values)
{
    getAnySequence(json, values, 1);
}

void PacketExtractor::json2AnySequence(Json::Value const& json, std::vector<ZERB::AnyW>& values)
{
    getAnySequence(json, values, 1);
}

} // namespace JsonEncoding
