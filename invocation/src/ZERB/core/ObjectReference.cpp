/*
 * Turns an integer id read from a packet into a remote object, made by the packet's core for the
 * packet's connection. Id 0 gives null without needing a core.
 */
#include "ZERB/ObjectReference.h"

#include "ZERB/ICore.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/InternalException.h"

namespace ZERB {

IRemoteObject* readRemoteObject(IPacketExtractor& in, int const& field)
{
    int id = 0;
    in.extractInt(field, id);
    if (id == 0)
        return nullptr;
    IPacket* packet = in.getPacket();
    ICore* core = packet ? packet->getCore() : nullptr;
    if (!core)
        throw InternalException("an object reference was read from a packet without a core", true);
    return core->createRemoteObject(packet->getConnection(), id);
}

} // namespace ZERB
