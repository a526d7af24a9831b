/*
 * Turns typed field values into JSON, either appended to the text of a TextWriter or stored in a
 * Json::Value tree. The insert functions look at toText, which only tests m_writer, to pick the
 * road, and find the member name by indexing the table on top of m_scopes. A nested record pushes
 * its own table and calls back into the same insert functions through insertSelf. A sequence
 * written element by element starts with a header call that announces the count. On the tree road
 * m_arrays then remembers which element comes next and which object to return to after the last
 * one.
 */
#include "JsonEncoding/PacketInserter.h"

#include "Encoding/AsciiText.h"
#include "Encoding/VisitAnyValue.h"
#include "JsonEncoding/Base64.h"
#include "JsonEncoding/InternalException.h"
#include "ZERB/IRecord.h"
#include "ZERB/InvalidUseException.h"
#include "Json/FastWriter.h"
#include "Json/ValueToString.h"

#include <cassert>
#include <type_traits>

namespace JsonEncoding {

PacketInserter::PacketInserter(ZERB::IPacket* packet)
    : m_packet(packet), m_current(nullptr), m_writer(nullptr), m_textsDue(0)
{
}

PacketInserter::~PacketInserter() = default;

void PacketInserter::init(const char* charset, bool openLater)
{
    m_text.init(ZERB::TextDirection::ToUtf8, charset, openLater);
}

// Clearing the writer is what switches toText to false. Scopes, open arrays and the count of texts
// still due are left as they are.
void PacketInserter::setCurrent(Json::Value* value)
{
    m_current = value;
    m_writer = nullptr;
}

void PacketInserter::setWriter(TextWriter* writer)
{
    m_writer = writer;
    m_current = nullptr;
}

// A finished text returns before write runs, so the value is not converted at all and a conversion
// error cannot arise from it.
template <class Write>
void PacketInserter::writeMember(int field, Write write)
{
    assert(m_writer && !m_scopes.empty());
    if (!m_writer->open())
        return;
    // Taken before the name is written, so a rollback removes the name together with any
    // half-written value and the text does not end in a name without a value.
    const TextWriter::Mark mark = m_writer->mark();
    try
    {
        m_writer->member(m_scopes.back()[field]);
        write(m_writer->text());
        m_writer->endMember();
    }
    catch (...)
    {
        m_writer->rollback(mark);
        throw;
    }
}

template <class T>
void PacketInserter::putScalar(int field, const T& value)
{
    // Both roads build the same Json::Value from value, so T alone decides the number's type and
    // the text matches what the tree would hold.
    if (toText())
        writeMember(field, [&](std::string& out) { Json::appendScalarText(out, Json::Value(value)); });
    else
        member(field) = Json::Value(value);
}

void PacketInserter::appendText(std::string const& text, std::string& out)
{
    // The shortcut needs both tests: in a charset that does not keep ASCII, bytes below 128 may
    // stand for other characters and must go through the converter.
    if (m_text.narrowKeepsAscii() && ZERB::AsciiText::isAscii(text))
    {
        Json::appendQuotedString(out, text.c_str());
        return;
    }
    // m_utf8 is scratch space shared by the text functions. Neither text nor out may refer to it,
    // or this line would wipe the input or the output; that is why m_element, m_base64 and
    // m_sizedText are separate strings.
    m_utf8.clear();
    m_text.narrow().convert(text, m_utf8, 1.0);
    Json::appendQuotedString(out, m_utf8.c_str());
}

void PacketInserter::appendText(std::wstring const& text, std::string& out)
{
    // An ASCII wide character fits in one char, so copying them one by one loses nothing and the
    // wide converter is not needed.
    if (ZERB::AsciiText::isAscii(text))
        m_utf8.assign(text.begin(), text.end());
    else
    {
        m_utf8.clear();
        m_text.wide().convert(text, m_utf8, 1.0);
    }
    Json::appendQuotedString(out, m_utf8.c_str());
}

template <class T>
void PacketInserter::appendSequence(std::vector<T> const& values, std::string& out)
{
    // bool counts as an integral type in C++, so it is excluded by name and takes the loop below,
    // as floating-point numbers and texts do.
    if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value)
    {
        // appendIntegerArray writes to the writer's own text and ignores out, so this branch is
        // right only when the two are the same string.
        assert(&out == &m_writer->text());
        m_writer->appendIntegerArray(values.data(), values.size());
        return;
    }
    out += '[';
    // The comma goes before each element except the first: 1.5 and 2.5 give [1.5,2.5], and no
    // values give [].
    bool first = true;
    for (const auto& value : values) // a std::vector<bool> gives proxies
    {
        if (!first)
            out += ',';
        first = false;
        // The cast in the other branch turns a std::vector<bool> proxy into a real bool, so that
        // the boolean constructor of Json::Value is the one chosen.
        if constexpr (std::is_same<T, std::string>::value || std::is_same<T, std::wstring>::value)
            appendText(value, out);
        else
            Json::appendScalarText(out, Json::Value(static_cast<T>(value)));
    }
    out += ']';
}

// Chooses the road; the overload with the arguments the other way round, values first and then a
// Json::Value, fills the tree.
template <class T>
void PacketInserter::putSequence(int field, std::vector<T> const& values)
{
    if (toText())
        writeMember(field, [&](std::string& out) { appendSequence(values, out); });
    else
        putSequence(values, member(field));
}

template <class Any>
void PacketInserter::putAnyField(int field, Any const& value)
{
    if (!toText())
    {
        putAny(value, member(field));
        return;
    }
    // An Any is a tree by nature: it is written as one.
    writeMember(field, [&](std::string& out) {
        // The tree is local, so m_current stays null while a text is written. A conversion that
        // throws in here is undone by writeMember.
        Json::Value tree;
        putAny(value, tree);
        out += Json::FastWriter().write(tree);
    });
}

template <class Any>
void PacketInserter::putAnySequenceField(int field, std::vector<Any> const& values)
{
    if (!toText())
    {
        putAnySequence(values, member(field));
        return;
    }
    writeMember(field, [&](std::string& out) {
        Json::Value tree;
        putAnySequence(values, tree);
        out += Json::FastWriter().write(tree);
    });
}

Json::Value& PacketInserter::member(int field)
{
    assert(m_current && !m_scopes.empty());
    return (*m_current)[m_scopes.back()[field]];
}

void PacketInserter::putText(std::string const& text, Json::Value& target)
{
    if (m_text.narrowKeepsAscii() && ZERB::AsciiText::isAscii(text))
    {
        target = Json::Value(text);
        return;
    }
    m_utf8.clear();
    m_text.narrow().convert(text, m_utf8, 1.0);
    target = Json::Value(m_utf8);
}

void PacketInserter::putText(std::wstring const& text, Json::Value& target)
{
    if (ZERB::AsciiText::isAscii(text))
        m_utf8.assign(text.begin(), text.end());
    else
    {
        m_utf8.clear();
        m_text.wide().convert(text, m_utf8, 1.0);
    }
    target = Json::Value(m_utf8);
}

template <class T>
void PacketInserter::putSequence(std::vector<T> const& values, Json::Value& target)
{
    // Assigning an empty array first makes an empty vector give [] instead of null, and drops
    // elements left from an earlier write of the same field.
    target = Json::Value(Json::typeArray);
    unsigned long index = 0;
    for (const auto& value : values) // a std::vector<bool> gives proxies
    {
        Json::Value& element = target[index++];
        if constexpr (std::is_same<T, std::string>::value || std::is_same<T, std::wstring>::value)
            putText(value, element);
        else
            element = Json::Value(static_cast<T>(value));
    }
}

template <class S>
void PacketInserter::putAny(ZERB::BasicAny<S> const& value, Json::Value& target)
{
    // An empty Any is not visited and stays null. An Any never holds an invalid type code (its
    // init refuses them), so every code it can hold has a form here.
    target = Json::Value();
    // The type held picks the form at compile time. A sequence of Anys goes to putAnySequence,
    // which calls putAny for each element, so the recursion is as deep as the value is nested.
    // Bytes in a sequence reach the last branch and become an array of numbers.
    ZERB::visitAnyValue(value, [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same<T, S>::value)
            putText(held, target);
        else if constexpr (std::is_same<T, std::vector<ZERB::BasicAny<S>>>::value)
            putAnySequence(held, target);
        else if constexpr (std::is_arithmetic<T>::value)
            target = Json::Value(held);
        else
            putSequence(held, target); // numbers, booleans or text
    });
}

template <class S>
void PacketInserter::putAnySequence(std::vector<ZERB::BasicAny<S>> const& values, Json::Value& target)
{
    target = Json::Value(Json::typeArray);
    unsigned long index = 0;
    // Each Any fills its own slot, so positions are kept even for empty ones: 5, an empty Any and
    // "x" give [5,null,"x"].
    for (const ZERB::BasicAny<S>& value : values)
        putAny(value, target[index++]);
}

void PacketInserter::writeFields(ZERB::IRecord const& record)
{
    // The record's table must be on top before insertSelf runs, because the field indexes it
    // passes are positions in that table and not in the caller's.
    enterScope(record.getFieldNameScope());
    record.insertSelf(*this);
    leaveScope();
}

void PacketInserter::writeRecord(Json::Value& target, ZERB::IRecord const& record)
{
    // The outer object is kept in a local variable, so records nested to any depth unwind through
    // the call stack.
    Json::Value* const outer = m_current;
    m_current = &target;
    writeFields(record);
    m_current = outer;
}

ZERB::IPacket* PacketInserter::getPacket() const
{
    return m_packet;
}

void PacketInserter::enterScope(char const** names)
{
    m_scopes.push_back(names);
}

// Must answer an earlier enterScope, since pop_back on an empty vector is undefined.
void PacketInserter::leaveScope()
{
    m_scopes.pop_back();
}

void PacketInserter::insertString(int const& field, std::string const& value)
{
    if (toText())
        writeMember(field, [&](std::string& out) { appendText(value, out); });
    else
        putText(value, member(field));
}

void PacketInserter::insertString(int const& field, std::wstring const& value)
{
    if (toText())
        writeMember(field, [&](std::string& out) { appendText(value, out); });
    else
        putText(value, member(field));
}

void PacketInserter::insertBool(int const& field, bool const& value)
{
    putScalar(field, value);
}

void PacketInserter::insertByte(int const& field, unsigned char const& value)
{
    putScalar(field, value);
}

void PacketInserter::insertShort(int const& field, short const& value)
{
    putScalar(field, value);
}

void PacketInserter::insertInt(int const& field, int const& value)
{
    putScalar(field, value);
}

void PacketInserter::insertLong(int const& field, long const& value)
{
    putScalar(field, value);
}

void PacketInserter::insertFloat(int const& field, float const& value)
{
    putScalar(field, value);
}

void PacketInserter::insertDouble(int const& field, double const& value)
{
    putScalar(field, value);
}

void PacketInserter::insertRecord(int const& field, ZERB::IRecord const& record)
{
    if (!toText())
    {
        // Resetting the member also drops the fields of a record written here before, which would
        // otherwise mix with the new ones.
        Json::Value& target = member(field);
        // A record that writes no field stays null.
        target = Json::Value();
        writeRecord(target, record);
        return;
    }
    if (!m_writer->open())
        return;
    // The steps of writeMember are repeated here because a record is ended by closeRecord instead
    // of endMember.
    const TextWriter::Mark mark = m_writer->mark();
    try
    {
        m_writer->member(m_scopes.back()[field]);
        m_writer->openRecord();
        writeFields(record);
        m_writer->closeRecord();
    }
    catch (...)
    {
        // Only the text goes back to the mark; a name table the record had entered stays on
        // m_scopes.
        m_writer->rollback(mark);
        throw;
    }
}

void PacketInserter::insertAny(int const& field, ZERB::AnyA const& value)
{
    putAnyField(field, value);
}

void PacketInserter::insertAny(int const& field, ZERB::AnyW const& value)
{
    putAnyField(field, value);
}

void PacketInserter::insertStringSequence(int const& field, std::vector<std::string> const& value)
{
    putSequence(field, value);
}

void PacketInserter::insertStringSequence(int const& field, std::vector<std::wstring> const& value)
{
    putSequence(field, value);
}

void PacketInserter::insertBoolSequence(int const& field, std::vector<bool> const& value)
{
    putSequence(field, value);
}

void PacketInserter::insertByteSequence(int const& field, std::vector<unsigned char> const& value)
{
    m_base64.clear();
    // An empty sequence skips the encoder and is written as an empty string, neither null nor [].
    // The bytes 1, 2, 3 give "AQID".
    if (!value.empty())
        Base64::encode(value.data(), value.size(), m_base64);
    // Base64 text passes the narrow conversion like any narrow text.
    if (toText())
        writeMember(field, [&](std::string& out) { appendText(m_base64, out); });
    else
        putText(m_base64, member(field));
}

void PacketInserter::insertShortSequence(int const& field, std::vector<short> const& value)
{
    putSequence(field, value);
}

void PacketInserter::insertIntSequence(int const& field, std::vector<int> const& value)
{
    putSequence(field, value);
}

void PacketInserter::insertLongSequence(int const& field, std::vector<long> const& value)
{
    putSequence(field, value);
}

void PacketInserter::insertFloatSequence(int const& field, std::vector<float> const& value)
{
    putSequence(field, value);
}

void PacketInserter::insertDoubleSequence(int const& field, std::vector<double> const& value)
{
    putSequence(field, value);
}

void PacketInserter::insertAnySequence(int const& field, std::vector<ZERB::AnyA> const& value)
{
    putAnySequenceField(field, value);
}

void PacketInserter::insertAnySequence(int const& field, std::vector<ZERB::AnyW> const& value)
{
    putAnySequenceField(field, value);
}

void PacketInserter::openSequence(int field, unsigned long count)
{
    // On this road the writer gets the count and m_arrays is not used.
    if (toText())
    {
        if (!m_writer->open())
            return;
        m_writer->member(m_scopes.back()[field]);
        m_writer->openRecordSequence(count);
        return;
    }
    Json::Value& target = member(field);
    target = Json::Value(Json::typeArray);
    // With no elements to come, elementWritten would not be called to close the array, so nothing
    // may be pushed and m_current must stay on the holding object.
    if (count == 0)
        return;
    // Elements left empty, or never written, stay null.
    target.resize(count);
    // The entry saves m_current as the parent, so it has to be pushed before m_current moves to
    // the array.
    m_arrays.push_back(CurrentArray{m_current, 0, count});
    m_current = &target;
}

void PacketInserter::elementWritten()
{
    CurrentArray& open = m_arrays.back();
    // With a count of 2, the first call moves index to 1 and the second to 2, which closes the
    // array.
    if (++open.index == open.count)
    {
        // Read the parent before pop_back, which destroys the entry that open refers to.
        m_current = open.parent;
        m_arrays.pop_back();
    }
}

void PacketInserter::insertRecordSequenceHeader(int const& field, unsigned long const& count)
{
    openSequence(field, count);
}

void PacketInserter::insertRecordSequenceElem(ZERB::IRecord const& element)
{
    if (toText())
    {
        if (!m_writer->open())
            return;
        const TextWriter::Mark mark = m_writer->mark();
        try
        {
            m_writer->openElement();
            writeFields(element);
            m_writer->closeRecord();
        }
        catch (...)
        {
            m_writer->rollback(mark);
            throw;
        }
        return;
    }
    assert(!m_arrays.empty());
    // Kept in a local because writeRecord points m_current at the element while its fields are
    // written, then puts the array back.
    Json::Value* const array = m_current;
    // The index is read before the element is written and no reference to the entry is held, since
    // a record sequence inside the element pushes onto m_arrays and may move its storage.
    writeRecord((*array)[static_cast<unsigned long>(m_arrays.back().index)], element);
    // The element's own record sequences have come and gone above this entry.
    elementWritten();
}

void PacketInserter::insertStringSequenceHeader(int const& field, unsigned long const& count)
{
    // One counter serves all string sequences, so they cannot overlap. The test comes before any
    // change, and a count of 0 leaves the counter at 0, so another header may follow at once.
    if (m_textsDue != 0)
        throw ZERB::InvalidUseException("a string sequence begun before the last one's elements were written", false);
    m_textsDue = count;
    openSequence(field, count);
}

void PacketInserter::insertStringSequenceElem(std::string_view element)
{
    if (m_textsDue == 0)
        throw ZERB::InvalidUseException("a string sequence element beyond the announced count", false);
    // Counted before the test for a finished text, so the announced count runs down even when
    // nothing more is written.
    --m_textsDue;
    if (toText())
    {
        if (!m_writer->open())
            return;
        const TextWriter::Mark mark = m_writer->mark();
        try
        {
            // The quotes and the ',' after it; escapes may take more.
            m_writer->reserve(element.size() + 3);
            // appendText quotes a text up to its NUL, as insertString's text is.
            m_element.assign(element);
            appendText(m_element, m_writer->element());
        }
        catch (...)
        {
            m_writer->rollback(mark);
            throw;
        }
        m_writer->endElement();
        return;
    }
    m_element.assign(element);
    // The header left m_current on the array itself, so the element is addressed by index and not
    // by a field name.
    putText(m_element, (*m_current)[static_cast<unsigned long>(m_arrays.back().index)]);
    elementWritten();
}

std::size_t PacketInserter::stringSequenceElemSize(std::string_view element)
{
    // Measures by producing the real quoted text in a scratch string, so escapes and conversion
    // are counted; the 1 added is for the comma, and abc gives 6. The writer and m_textsDue are
    // untouched, so it may be called between a header and its elements.
    m_element.assign(element);
    m_sizedText.clear();
    appendText(m_element, m_sizedText);
    return m_sizedText.size() + 1;
}

// Writes only to target, so it needs init but no name table, current value or writer.
void PacketInserter::any2Json(ZERB::AnyA const& value, Json::Value& target)
{
    putAny(value, target);
}

void PacketInserter::any2Json(ZERB::AnyW const& value, Json::Value& target)
{
    putAny(value, target);
}

void PacketInserter::anySequence2Json(std::vector<ZERB::AnyA> const& values, Json::Value& target)
{
    putAnySequence(values, target);
}

void PacketInserter::anySequence2Json(std::vector<ZERB::AnyW> const& values, Json::Value& target)
{
    putAnySequence(values, target);
}

} // namespace JsonEncoding
