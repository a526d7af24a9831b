// Doubles shared by the dispatch header and packet factory tests: a packet that records fields by
// their scoped names as the JSON encoding places them, a protocol of such packets, a connection
// that keeps what is enqueued, and a completion handler that records how its call ended.
#pragma once

#include "BinaryTestSupport.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/connection/IPacketConnection.h"
#include "ZERB/core/IInternalCompletionHandler.h"

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dispatchtest {

// Fields by path: a scalar inserted at index i of the current scope is stored under the names of
// the enclosing records and the scope's entry i, joined with "." ("Dispatch.invokeS.methodName"),
// as text. Reads take the same paths; a missing path throws std::runtime_error "no field <path>".
// Only the ints, bytes, strings and records that headers use are supported.
class NamedFieldPacket final : public ZERB::IPacket, public ZERB::IPacketInserter, public ZERB::IPacketExtractor
{
public:
    explicit NamedFieldPacket(ZERB::IConnection* connection = nullptr) : m_connection(connection) { ++live(); }
    // The packets that exist now, to see that every owner destroys what it was given.
    static std::atomic<int>& live();

    std::map<std::string, std::string> fields;
    // When set, every insert throws std::runtime_error "insert refused".
    bool failInserts = false;
    // Every path read, in order.
    std::vector<std::string> reads;

    // IPacket
    ZERB::IConnection* getConnection() override { return m_connection; }
    ZERB::ICore* getCore() override { return nullptr; }
    ZERB::IPacketExtractor& getPacketExtractor() override { return *this; }
    ZERB::IPacketInserter& getPacketInserter() override { return *this; }
    bool commit(net::IWriteDataStream*) override { return true; }
    std::size_t finish() override { return 0; }
    std::size_t heldBytes() const override { return 0; }
    bool preferMethodId() const override { return false; }
    void destroy() override { delete this; }

    // IPacketInserter and IPacketExtractor
    ZERB::IPacket* getPacket() const override { return const_cast<NamedFieldPacket*>(this); }
    void enterScope(char const** names) override { m_scopes.push_back(names); }
    void leaveScope() override { m_scopes.pop_back(); }

    void insertString(int const& field, std::string const& value) override { put(field, value); }
    void insertString(int const& field, std::wstring const& value) override;
    void insertByte(int const& field, unsigned char const& value) override { put(field, std::to_string(value)); }
    void insertInt(int const& field, int const& value) override { put(field, std::to_string(value)); }
    void insertRecord(int const& field, ZERB::IRecord const& record) override;
    void insertBool(int const&, bool const&) override { unsupported(); }
    void insertShort(int const&, short const&) override { unsupported(); }
    void insertLong(int const&, long const&) override { unsupported(); }
    void insertFloat(int const&, float const&) override { unsupported(); }
    void insertDouble(int const&, double const&) override { unsupported(); }
    void insertAny(int const&, ZERB::AnyA const&) override { unsupported(); }
    void insertAny(int const&, ZERB::AnyW const&) override { unsupported(); }
    void insertStringSequence(int const&, std::vector<std::string> const&) override { unsupported(); }
    void insertStringSequence(int const&, std::vector<std::wstring> const&) override { unsupported(); }
    void insertBoolSequence(int const&, std::vector<bool> const&) override { unsupported(); }
    void insertByteSequence(int const&, std::vector<unsigned char> const&) override { unsupported(); }
    void insertShortSequence(int const&, std::vector<short> const&) override { unsupported(); }
    void insertIntSequence(int const&, std::vector<int> const&) override { unsupported(); }
    void insertLongSequence(int const&, std::vector<long> const&) override { unsupported(); }
    void insertFloatSequence(int const&, std::vector<float> const&) override { unsupported(); }
    void insertDoubleSequence(int const&, std::vector<double> const&) override { unsupported(); }
    void insertAnySequence(int const&, std::vector<ZERB::AnyA> const&) override { unsupported(); }
    void insertAnySequence(int const&, std::vector<ZERB::AnyW> const&) override { unsupported(); }
    void insertRecordSequenceHeader(int const&, unsigned long const&) override { unsupported(); }
    void insertRecordSequenceElem(ZERB::IRecord const&) override { unsupported(); }
    void insertStringSequenceHeader(int const&, unsigned long const&) override { unsupported(); }
    void insertStringSequenceElem(std::string_view) override { unsupported(); }
    std::size_t stringSequenceElemSize(std::string_view) override { unsupported(); }

    void extractString(int const& field, std::string& value) override { value = get(field); }
    void extractString(int const& field, std::wstring& value) override;
    void extractByte(int const& field, unsigned char& value) override;
    void extractInt(int const& field, int& value) override { value = std::stoi(get(field)); }
    void extractRecord(int const& field, ZERB::IRecord& record) override;
    void extractBool(int const&, bool&) override { unsupported(); }
    void extractShort(int const&, short&) override { unsupported(); }
    void extractLong(int const&, long&) override { unsupported(); }
    void extractFloat(int const&, float&) override { unsupported(); }
    void extractDouble(int const&, double&) override { unsupported(); }
    void extractAny(int const&, ZERB::AnyA&) override { unsupported(); }
    void extractAny(int const&, ZERB::AnyW&) override { unsupported(); }
    void extractStringSequence(int const&, std::vector<std::string>&) override { unsupported(); }
    void extractStringSequence(int const&, std::vector<std::wstring>&) override { unsupported(); }
    void extractBoolSequence(int const&, std::vector<bool>&) override { unsupported(); }
    void extractByteSequence(int const&, std::vector<unsigned char>&) override { unsupported(); }
    void extractShortSequence(int const&, std::vector<short>&) override { unsupported(); }
    void extractIntSequence(int const&, std::vector<int>&) override { unsupported(); }
    void extractLongSequence(int const&, std::vector<long>&) override { unsupported(); }
    void extractFloatSequence(int const&, std::vector<float>&) override { unsupported(); }
    void extractDoubleSequence(int const&, std::vector<double>&) override { unsupported(); }
    void extractAnySequence(int const&, std::vector<ZERB::AnyA>&) override { unsupported(); }
    void extractAnySequence(int const&, std::vector<ZERB::AnyW>&) override { unsupported(); }
    void extractRecordSequenceHeader(int const&, unsigned long&) override { unsupported(); }
    void extractRecordSequenceElem(ZERB::IRecord&) override { unsupported(); }

private:
    ~NamedFieldPacket() { --live(); }
    std::string path(int field) const;
    void put(int field, const std::string& value);
    std::string get(int field);
    [[noreturn]] static void unsupported();

    ZERB::IConnection* m_connection;
    std::vector<char const**> m_scopes;
    std::vector<std::string> m_records; // names of the records entered
};

// Makes NamedFieldPackets; counts them. failInserts is handed to every packet.
class NamedFieldProtocol : public ZERB::IPacketProtocol
{
public:
    int made = 0;
    bool failInserts = false;
    char const* getName() const override { return "named"; }
    ZERB::IPacket* createOutPacket(ZERB::IConnection* connection) override;
    ZERB::IPacketReceiver* createPacketReceiver(ZERB::IConnection*) override { return nullptr; }
    void storeRecord(ZERB::IRecord const*, std::vector<unsigned char>&) override {}
    void loadRecord(ZERB::IRecord*, std::vector<unsigned char> const&) override {}
};

// Owns every packet enqueued on it, in order, as a connection owns its out queue.
class KeepingConnection : public ZERB::IPacketConnection, public binarytest::TestConnection
{
public:
    std::vector<ZERB::PacketPtr> enqueued;
    void enqueue(ZERB::PacketPtr packet) override { enqueued.push_back(std::move(packet)); }
};

// Appends "<name> complete", "<name> userError <code> <text>" or "<name> abandoned" to a shared log.
class RecordingHandler : public ZERB::IInternalCompletionHandler
{
public:
    RecordingHandler(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
    void complete(ZERB::RemoteInvocationContext*) override { m_log.push_back(m_name + " complete"); }
    void userError(int const& code, wchar_t const* message) override;
    void abandoned() override { m_log.push_back(m_name + " abandoned"); }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

} // namespace dispatchtest
