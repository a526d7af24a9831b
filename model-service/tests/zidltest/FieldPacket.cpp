/*
 * Keeps packet contents as text under readable paths. Writing and reading build a path the same
 * way, from the current scope's name table and the innermost record, so a reader that follows the
 * writer's order finds each entry at the front of the queue. Records write and read themselves
 * through this same packet, which is why the scope, the record path and the current sequence are
 * kept as state between calls.
 */
#include "zidltest/FieldPacket.h"

#include "ZERB/IRecord.h"

#include <cstdio>
#include <stdexcept>

namespace zidltest {

namespace {

// Exact and readable back: the shortest form that round trips is not needed here.
std::string exactText(double value)
{
    // Seventeen significant digits are enough to restore a double exactly: 0.1 is written as
    // 0.10000000000000001. The longest such text fits the buffer easily.
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The values 1, 2, 3 become "1|2|3"; an empty list becomes an empty text.
template <typename T, typename Format>
std::string joined(const std::vector<T>& values, Format format)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? "|" : "") + format(values[i]);
    return text;
}

template <typename T, typename Parse>
std::vector<T> split(const std::string& text, Parse parse)
{
    std::vector<T> values;
    size_t start = 0;
    // The text does not change, so this condition only keeps an empty text from giving one empty
    // value; the loop ends at the break. "a||b" gives "a", an empty piece and "b".
    while (!text.empty())
    {
        const size_t end = text.find('|', start);
        values.push_back(parse(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return values;
}

} // namespace

std::string FieldPacket::text() const
{
    std::string text;
    for (const auto& field : fields)
        text += (text.empty() ? "" : ", ") + field.first + "=" + field.second;
    return text;
}

void FieldPacket::enterScope(char const** names)
{
    // Only the pointer is kept, so the name table must stay valid until the matching leaveScope.
    m_scopes.push_back(names);
    scopes.push_back(std::string("enter ") + names[0]);
}

void FieldPacket::leaveScope()
{
    if (m_scopes.empty())
        throw std::logic_error("leaveScope without enterScope");
    m_scopes.pop_back();
    scopes.push_back("leave");
}

std::string FieldPacket::path(int field) const
{
    if (m_scopes.empty())
        throw std::logic_error("field outside every scope");
    char const** names = m_scopes.back();
    // An empty name ends the table. Walking up to the index stops there instead of reading past
    // it: with three names and the end mark at index 3, field 4 throws.
    for (int i = 0; i < field; ++i)
        if (!*names[i])
            throw std::logic_error("field index beyond the scope's names");
    const std::string name = names[field];
    // The stack holds complete paths, so the innermost one is enough as a prefix, as in
    // "outer.inner.name".
    return m_records.empty() ? name : m_records.back() + "." + name;
}

void FieldPacket::put(int field, const std::string& value)
{
    fields.emplace_back(path(field), value);
}

std::string FieldPacket::take(int field)
{
    return take(path(field));
}

std::string FieldPacket::take(const std::string& where)
{
    if (fields.empty())
        throw std::runtime_error("no field " + where);
    // A strict match at the front makes a wrong order or a skipped field fail where it happens,
    // with both paths in the message.
    if (fields.front().first != where)
        throw std::runtime_error("field " + fields.front().first + " where " + where + " was read");
    std::string value = fields.front().second;
    fields.pop_front();
    return value;
}

void FieldPacket::unsupported()
{
    throw std::logic_error("a field kind the remote model protocol does not use");
}

void FieldPacket::insertString(int const& field, std::wstring const& value)
{
    // Each wide character becomes one char, so ASCII text comes back unchanged.
    put(field, std::string(value.begin(), value.end()));
}

void FieldPacket::insertFloat(int const& field, float const& value)
{
    put(field, exactText(value));
}

void FieldPacket::insertDouble(int const& field, double const& value)
{
    put(field, exactText(value));
}

void FieldPacket::insertRecord(int const& field, ZERB::IRecord const& record)
{
    // The path is resolved before the record writes itself, while the scope that names this field
    // is still the current one.
    m_records.push_back(path(field));
    record.insertSelf(*this);
    m_records.pop_back();
}

void FieldPacket::insertStringSequence(int const& field, std::vector<std::string> const& value)
{
    put(field, joined(value, [](const std::string& s) { return s; }));
}

void FieldPacket::insertBoolSequence(int const& field, std::vector<bool> const& value)
{
    put(field, joined(value, [](bool b) { return std::string(b ? "true" : "false"); }));
}

void FieldPacket::insertIntSequence(int const& field, std::vector<int> const& value)
{
    put(field, joined(value, [](int i) { return std::to_string(i); }));
}

void FieldPacket::insertDoubleSequence(int const& field, std::vector<double> const& value)
{
    put(field, joined(value, exactText));
}

void FieldPacket::insertRecordSequenceHeader(int const& field, unsigned long const& count)
{
    // Remembered because the element calls that follow carry no field number. Two elements with a
    // field x are queued as "items#", "items[].x", "items[].x".
    m_sequence = path(field);
    fields.emplace_back(m_sequence + "#", std::to_string(count));
}

void FieldPacket::insertRecordSequenceElem(ZERB::IRecord const& element)
{
    // An element may contain a sequence of its own, which overwrites m_sequence; the saved path is
    // put back for the next element.
    const std::string sequence = m_sequence;
    m_records.push_back(sequence + "[]");
    element.insertSelf(*this);
    m_records.pop_back();
    m_sequence = sequence;
}

void FieldPacket::extractString(int const& field, std::wstring& value)
{
    const std::string text = take(field);
    value.assign(text.begin(), text.end());
}

void FieldPacket::extractDouble(int const& field, double& value)
{
    value = std::stod(take(field));
}

void FieldPacket::extractRecord(int const& field, ZERB::IRecord& record)
{
    m_records.push_back(path(field));
    record.extractSelf(*this);
    m_records.pop_back();
}

void FieldPacket::extractStringSequence(int const& field, std::vector<std::string>& value)
{
    value = split<std::string>(take(field), [](const std::string& s) { return s; });
}

void FieldPacket::extractBoolSequence(int const& field, std::vector<bool>& value)
{
    // Any text other than "true" reads as false.
    value = split<bool>(take(field), [](const std::string& s) { return s == "true"; });
}

void FieldPacket::extractIntSequence(int const& field, std::vector<int>& value)
{
    value = split<int>(take(field), [](const std::string& s) { return std::stoi(s); });
}

void FieldPacket::extractDoubleSequence(int const& field, std::vector<double>& value)
{
    value = split<double>(take(field), [](const std::string& s) { return std::stod(s); });
}

void FieldPacket::extractRecordSequenceHeader(int const& field, unsigned long& count)
{
    m_sequence = path(field);
    // Takes the count entry by its full path, since the "#" is not part of a name in the scope's
    // table.
    count = std::stoul(take(m_sequence + "#"));
}

void FieldPacket::extractRecordSequenceElem(ZERB::IRecord& element)
{
    // Saved for the same reason as in writing: a nested sequence header changes m_sequence while
    // the element is read.
    const std::string sequence = m_sequence;
    m_records.push_back(sequence + "[]");
    element.extractSelf(*this);
    m_records.pop_back();
    m_sequence = sequence;
}

} // namespace zidltest
