// The "notifyS" member of a dispatch header: a one-way call by method name.
#pragma once

#include "ZERB/IRecord.h"

#include <string>

namespace ZERB {

// Fields "objectId" and "methodName" (narrow), with the names table of internals'
// DispatchInfoNotifyS. A plain value; zero and empty after construction.
class DispatchInfoNotifySA : public IRecord
{
public:
    int objectId = 0;
    std::string methodName;

    void extractSelf(IPacketExtractor& extractor) override;
    void insertSelf(IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

} // namespace ZERB
