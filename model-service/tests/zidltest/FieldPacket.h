// A packet that keeps what is written as a queue of named fields, for tests of generated records,
// skeletons, stubs and completion handlers without an encoding.
#pragma once

#include "ZERB/IPacket.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zidltest {

// Every value written is queued as (path, text): the path joins the names of the enclosing records
// and the field's entry in the current scope's name table with "."; a record-sequence count is
// queued under the field's path followed by "#", its elements under the path followed by "[]".
// Reading takes the queue's front and throws std::runtime_error when its path is not the one the
// reader asks for or the queue is empty. Sequences of scalars and texts travel as one entry each.
// One thread at a time. The packet's connection and core are null; object references other than
// null cannot be read.
class FieldPacket final : public ZERB::IPacket, public ZERB::IPacketInserter, public ZERB::IPacketExtractor
{
public:
    FieldPacket() = default;
    FieldPacket(const FieldPacket&) = delete;
    FieldPacket& operator=(const FieldPacket&) = delete;
    ~FieldPacket() = default;

    // What is queued and not yet read, front first.
    std::deque<std::pair<std::string, std::string>> fields;
    // Every scope entered and left, as "enter <first name>" / "leave", in order.
    std::vector<std::string> scopes;

    // "path=text" for each queued field, joined with ", ".
    std::string text() const;

    ZERB::IConnection* getConnection() override { return nullptr; }
    ZERB::ICore* getCore() override { return nullptr; }
    ZERB::IPacketExtractor& getPacketExtractor() override { return *this; }
    ZERB::IPacketInserter& getPacketInserter() override { return *this; }
    bool commit(net::IWriteDataStream*) override { return true; }
    std::size_t finish() override { return 0; }
    std::size_t heldBytes() const override { return 0; }
    bool preferMethodId() const override { return true; }
    void destroy() override { delete this; }

    ZERB::IPacket* getPacket() const override { return const_cast<FieldPacket*>(this); }
    void enterScope(char const** names) override;
    void leaveScope() override;

    void insertString(int const& field, std::string const& value) override { put(field, value); }
    void insertString(int const& field, std::wstring const& value) override;
    void insertBool(int const& field, bool const& value) override { put(field, value ? "true" : "false"); }
    void insertByte(int const& field, unsigned char const& value) override { put(field, std::to_string(value)); }
    void insertShort(int const& field, short const& value) override { put(field, std::to_string(value)); }
    void insertInt(int const& field, int const& value) override { put(field, std::to_string(value)); }
    void insertLong(int const& field, long const& value) override { put(field, std::to_string(value)); }
    void insertFloat(int const& field, float const& value) override;
    void insertDouble(int const& field, double const& value) override;
    void insertRecord(int const& field, ZERB::IRecord const& record) override;
    void insertAny(int const&, ZERB::AnyA const&) override { unsupported(); }
    void insertAny(int const&, ZERB::AnyW const&) override { unsupported(); }
    void insertStringSequence(int const& field, std::vector<std::string> const& value) override;
    void insertStringSequence(int const&, std::vector<std::wstring> const&) override { unsupported(); }
    void insertBoolSequence(int const& field, std::vector<bool> const& value) override;
    void insertByteSequence(int const&, std::vector<unsigned char> const&) override { unsupported(); }
    void insertShortSequence(int const&, std::vector<short> const&) override { unsupported(); }
    void insertIntSequence(int const& field, std::vector<int> const& value) override;
    void insertLongSequence(int const&, std::vector<long> const&) override { unsupported(); }
    void insertFloatSequence(int const&, std::vector<float> const&) override { unsupported(); }
    void insertDoubleSequence(int const& field, std::vector<double> const& value) override;
    void insertAnySequence(int const&, std::vector<ZERB::AnyA> const&) override { unsupported(); }
    void insertAnySequence(int const&, std::vector<ZERB::AnyW> const&) override { unsupported(); }
    void insertRecordSequenceHeader(int const& field, unsigned long const& count) override;
    void insertRecordSequenceElem(ZERB::IRecord const& element) override;
    void insertStringSequenceHeader(int const&, unsigned long const&) override { unsupported(); }
    void insertStringSequenceElem(std::string_view) override { unsupported(); }
    std::size_t stringSequenceElemSize(std::string_view) override { unsupported(); }

    void extractString(int const& field, std::string& value) override { value = take(field); }
    void extractString(int const& field, std::wstring& value) override;
    void extractBool(int const& field, bool& value) override { value = take(field) == "true"; }
    void extractByte(int const&, unsigned char&) override { unsupported(); }
    void extractShort(int const&, short&) override { unsupported(); }
    void extractInt(int const& field, int& value) override { value = std::stoi(take(field)); }
    void extractLong(int const&, long&) override { unsupported(); }
    void extractFloat(int const&, float&) override { unsupported(); }
    void extractDouble(int const& field, double& value) override;
    void extractRecord(int const& field, ZERB::IRecord& record) override;
    void extractAny(int const&, ZERB::AnyA&) override { unsupported(); }
    void extractAny(int const&, ZERB::AnyW&) override { unsupported(); }
    void extractStringSequence(int const& field, std::vector<std::string>& value) override;
    void extractStringSequence(int const&, std::vector<std::wstring>&) override { unsupported(); }
    void extractBoolSequence(int const& field, std::vector<bool>& value) override;
    void extractByteSequence(int const&, std::vector<unsigned char>&) override { unsupported(); }
    void extractShortSequence(int const&, std::vector<short>&) override { unsupported(); }
    void extractIntSequence(int const& field, std::vector<int>& value) override;
    void extractLongSequence(int const&, std::vector<long>&) override { unsupported(); }
    void extractFloatSequence(int const&, std::vector<float>&) override { unsupported(); }
    void extractDoubleSequence(int const& field, std::vector<double>& value) override;
    void extractAnySequence(int const&, std::vector<ZERB::AnyA>&) override { unsupported(); }
    void extractAnySequence(int const&, std::vector<ZERB::AnyW>&) override { unsupported(); }
    void extractRecordSequenceHeader(int const& field, unsigned long& count) override;
    void extractRecordSequenceElem(ZERB::IRecord& element) override;

private:
    std::string path(int field) const;
    void put(int field, const std::string& value);
    std::string take(int field);
    std::string take(const std::string& path);
    [[noreturn]] static void unsupported();

    std::vector<char const**> m_scopes;
    std::vector<std::string> m_records; // paths of the records entered
    std::string m_sequence;             // path of the record sequence being written or read
};

} // namespace zidltest
