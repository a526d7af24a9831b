/*
 * Carries a two-way by-name call as three fields; extraction and insertion use the same order and
 * indexes 0 to 2, and must change together or peers misread each other.
 */
#include "ZERB/core/DispatchInfoInvokeSA.h"

#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "internals/DispatchIds.h"

namespace ZERB {

void DispatchInfoInvokeSA::extractSelf(IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.extractInt(0, objectId);
    extractor.extractString(1, methodName);
    extractor.extractInt(2, completionHandlerId);
    extractor.leaveScope();
}

void DispatchInfoInvokeSA::insertSelf(IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.insertInt(0, objectId);
    inserter.insertString(1, methodName);
    inserter.insertInt(2, completionHandlerId);
    inserter.leaveScope();
}

char const** DispatchInfoInvokeSA::getFieldNameScope() const
{
    // The indexes used above are positions in this table: 2 names completionHandlerId.
    return internals::DispatchInfoInvokeSIds::Field::Names;
}

} // namespace ZERB
