// The packet protocol "binary".
#pragma once

#include "BinaryEncoding/ByteBufferPool.h"
#include "Common/SmartPtr.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacketProtocol.h"

#include <string>
#include <vector>

namespace BinaryEncoding {

// One per core. Owns the buffer pool from which every binary packet of that core takes its body,
// and the name of the character set in which narrow text is held. Its fields never change after
// construction, so every operation may run on any thread at once; only the pool locks. Count 0
// after construction.
class PacketProtocol : public ZERB::IPacketProtocol
{
public:
    // core may be null. A bufferSize below 1 throws InternalException (logged). REQUIRES: charSet
    // not null; it is copied.
    PacketProtocol(ZERB::ICore* core, int bufferSize, char const* charSet);

    // "binary"
    char const* getName() const override;
    ZERB::IPacket* createOutPacket(ZERB::IConnection* connection) override;
    ZERB::IPacketReceiver* createPacketReceiver(ZERB::IConnection* connection) override;
    // The stored form is the body that the record's fields occupy in a packet: no header, length,
    // version or check sum.
    void storeRecord(ZERB::IRecord const* record, std::vector<unsigned char>& bytes) override;
    // Reads the record's fields from bytes in place; bytes after the last field are ignored. Too
    // few bytes throw InternalException "packet buffer exhausted".
    void loadRecord(ZERB::IRecord* record, std::vector<unsigned char> const& bytes) override;

private:
    Common::SmartPtr<ZERB::ICore> m_core;
    Common::SmartPtr<ByteBufferPool> m_pool;
    const std::string m_charSet;
    // The four converters of the character set open (tested once, at construction): packets then
    // open theirs only for text that needs converting. When not, every packet tries at its first
    // value and fails there, as a packet must.
    const bool m_charSetOpens;
};

// A new PacketProtocol, count 0; see its constructor.
ZERB::IPacketProtocol* createPacketProtocol(ZERB::ICore* core, int bufferSize, char const* charSet);

} // namespace BinaryEncoding
