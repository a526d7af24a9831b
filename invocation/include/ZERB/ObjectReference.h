// Object references as generated code reads them from packets.
#pragma once

#include "zerb_export.h"

namespace ZERB {

class IPacketExtractor;
class IRemoteObject;

// Reads the object id at field and makes a new remote reference (count 0) to that object in the
// peer of the packet's connection, through the packet's core; null for the id 0. Throws
// InternalException when the packet has no core. The write side is IPacketInserter::insertObject.
ZERB_EXPORT IRemoteObject* readRemoteObject(IPacketExtractor& in, int const& field);

} // namespace ZERB
