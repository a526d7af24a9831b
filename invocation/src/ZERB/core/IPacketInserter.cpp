/*
 * Writes an object reference into a packet as a plain integer, the object's local id. Null is
 * written as 0, so an object whose id is still 0 is refused.
 */
#include "ZERB/IPacketInserter.h"

#include "ZERB/IObject.h"
#include "ZERB/InvalidUseException.h"

namespace ZERB {

void IPacketInserter::insertObject(int const& field, IObject* object)
{
    if (!object)
    {
        const int none = 0;
        insertInt(field, none);
        return;
    }
    const int& id = object->getLocalObjectId();
    if (id == 0)
        throw InvalidUseException("(skeleton) object has not been activated prior to inserting into the packet", true);
    insertInt(field, id);
}

} // namespace ZERB
