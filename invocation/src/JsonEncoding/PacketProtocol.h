// The packet protocol "json".
#pragma once

#include "Common/SmartPtr.h"
#include "JsonEncoding/TextPool.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacketProtocol.h"

#include <cstddef>
#include <string>
#include <vector>

namespace JsonEncoding {

// One per core: names the encoding, makes its packets and receivers and stores single records as
// styled JSON text. Its fields never change after construction and every operation works on
// objects of its own, so any thread may call any operation at once; there is no lock. Count 0
// after construction.
class PacketProtocol : public ZERB::IPacketProtocol
{
public:
    // The ring buffer of each receiver.
    static constexpr int receiveBufferSize = 65536;
    // The longest packet text a receiver takes.
    static constexpr std::size_t defaultMaxPacketSize = 64u << 20;

    // core may be null. REQUIRES: charSet not null (copied); maxPacketSize above 0.
    PacketProtocol(ZERB::ICore* core, char const* charSet, std::size_t maxPacketSize = defaultMaxPacketSize);

    // "json"
    char const* getName() const override;
    ZERB::IPacket* createOutPacket(ZERB::IConnection* connection) override;
    // Its receiver refuses a packet text beyond maxPacketSize (see PacketReceiver).
    ZERB::IPacketReceiver* createPacketReceiver(ZERB::IConnection* connection) override;
    // Puts the record's styled JSON text in front of what bytes holds. REQUIRES: record not null.
    void storeRecord(ZERB::IRecord const* record, std::vector<unsigned char>& bytes) override;
    // Reads the record's fields from the JSON text in bytes (comments allowed; the root is the
    // record itself, not wrapped in "payload"). Throws InternalException "json parse error" when the
    // text is not JSON, and the reader's errors for fields that do not fit. REQUIRES: record not null.
    void loadRecord(ZERB::IRecord* record, std::vector<unsigned char> const& bytes) override;

private:
    Common::SmartPtr<ZERB::ICore> m_core;
    // The large texts' buffers of every packet and receiver this protocol makes.
    const Common::SmartPtr<TextPool> m_textPool;
    const std::string m_charSet;
    const std::size_t m_maxPacketSize;
    // Whether every converter of m_charSet opens: then a packet opens one only when a text needs it.
    const bool m_charSetOpens;
};

// A new PacketProtocol, count 0: what the core registers when JSON is allowed.
ZERB::IPacketProtocol* createPacketProtocol(ZERB::ICore* core, char const* charSet);

} // namespace JsonEncoding
