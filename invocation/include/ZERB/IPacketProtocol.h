// A packet encoding, as connections and the core see it.
#pragma once

#include "Common/IRefCnt.h"

#include <vector>

namespace ZERB {

class IConnection;
class IPacket;
class IPacketReceiver;
class IRecord;

// Counted; one per core, shared by every connection of that core and called from the reactor
// thread, the dispatcher threads and callers' threads at once. Pointer arguments are borrowed for
// the call; objects that keep one take their own counted reference.
class IPacketProtocol : public virtual Common::IRefCnt
{
public:
    // The encoding's name, under which connections agree on it ("binary", "json"); static.
    virtual char const* getName() const = 0;
    // A new empty packet to be sent on the connection; the caller owns it (release with destroy).
    virtual IPacket* createOutPacket(IConnection* connection) = 0;
    // A new receiver for the connection's byte stream, count 0.
    virtual IPacketReceiver* createPacketReceiver(IConnection* connection) = 0;
    // Appends the record's stored form in this encoding to bytes.
    virtual void storeRecord(IRecord const* record, std::vector<unsigned char>& bytes) = 0;
    // Fills the record from a stored form that storeRecord of the same encoding made.
    virtual void loadRecord(IRecord* record, std::vector<unsigned char> const& bytes) = 0;
};

} // namespace ZERB
