/*
 * Stores each inserted field as text in a map under its dotted path, and reads fields back through
 * the same paths. The path comes from the innermost scope's name table and the innermost record
 * entered, so a scope has to be entered before a field is touched. Records are written and read by
 * handing this same packet to the record's own insert or extract code, one level deeper.
 */
#include "DispatchTestSupport.h"

#include "ZERB/IRecord.h"

#include <stdexcept>

namespace dispatchtest {

namespace {

// The tests use ASCII text only.
std::string narrowed(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

} // namespace

std::atomic<int>& NamedFieldPacket::live()
{
    static std::atomic<int> count(0);
    return count;
}

void NamedFieldPacket::put(int field, const std::string& value)
{
    if (failInserts)
        throw std::runtime_error("insert refused");
    fields[path(field)] = value;
}

void NamedFieldPacket::insertString(int const& field, std::wstring const& value)
{
    put(field, narrowed(value));
}

void NamedFieldPacket::insertRecord(int const& field, ZERB::IRecord const& record)
{
    // The path is worked out before insertSelf can enter a scope of its own, and the full path is
    // pushed, so path() needs the last entry only: with "a" pushed, field "b" becomes "a.b".
    m_records.push_back(path(field));
    record.insertSelf(*this);
    m_records.pop_back();
}

void NamedFieldPacket::extractString(int const& field, std::wstring& value)
{
    const std::string text = get(field);
    value.assign(text.begin(), text.end());
}

void NamedFieldPacket::extractByte(int const& field, unsigned char& value)
{
    // Bytes are held as decimal text, so "16" reads back as the value 16, not as the character
    // '1'.
    value = static_cast<unsigned char>(std::stoi(get(field)));
}

void NamedFieldPacket::extractRecord(int const& field, ZERB::IRecord& record)
{
    m_records.push_back(path(field));
    record.extractSelf(*this);
    m_records.pop_back();
}

std::string NamedFieldPacket::path(int field) const
{
    if (m_scopes.empty())
        throw std::logic_error("field outside every scope");
    const std::string name = m_scopes.back()[field];
    return m_records.empty() ? name : m_records.back() + "." + name;
}

std::string NamedFieldPacket::get(int field)
{
    const std::string where = path(field);
    // Noted before the lookup, so a read that fails is listed too.
    reads.push_back(where);
    auto it = fields.find(where);
    if (it == fields.end())
        throw std::runtime_error("no field " + where);
    return it->second;
}

void NamedFieldPacket::unsupported()
{
    throw std::logic_error("a field kind that dispatch headers do not use");
}

ZERB::IPacket* NamedFieldProtocol::createOutPacket(ZERB::IConnection* connection)
{
    ++made;
    NamedFieldPacket* packet = new NamedFieldPacket(connection);
    packet->failInserts = failInserts;
    return packet;
}

void RecordingHandler::userError(int const& code, wchar_t const* message)
{
    const std::wstring text(message);
    m_log.push_back(m_name + " userError " + std::to_string(code) + " " + std::string(text.begin(), text.end()));
}

} // namespace dispatchtest
