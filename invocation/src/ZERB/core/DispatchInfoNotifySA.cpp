/*
 * Carries a one-way by-name call as two fields, in the same order and at the same indexes both
 * ways. No completion id travels, so the receiver has nothing to answer under.
 */
#include "ZERB/core/DispatchInfoNotifySA.h"

#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "internals/DispatchIds.h"

namespace ZERB {

void DispatchInfoNotifySA::extractSelf(IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractInt(0, objectId);
    extractor.extractString(1, methodName);
    extractor.leaveScope();
}

void DispatchInfoNotifySA::insertSelf(IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertInt(0, objectId);
    inserter.insertString(1, methodName);
    inserter.leaveScope();
}

char const** DispatchInfoNotifySA::getFieldNameScope() const
{
    // Position 0 names objectId and position 1 methodName.
    return internals::DispatchInfoNotifySIds::Field::Names;
}

} // namespace ZERB
