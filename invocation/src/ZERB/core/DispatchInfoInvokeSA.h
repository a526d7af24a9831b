// The "invokeS" member of a dispatch header: a two-way call by method name.
#pragma once

#include "ZERB/IRecord.h"

#include <string>

namespace ZERB {

// Fields "objectId", "methodName" (narrow) and "completionHandlerId", with the names table of
// internals' DispatchInfoInvokeS. A plain value; zero and empty after construction.
class DispatchInfoInvokeSA : public IRecord
{
public:
    int objectId = 0;
    std::string methodName;
    int completionHandlerId = 0;

    void extractSelf(IPacketExtractor& extractor) override;
    void insertSelf(IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

} // namespace ZERB
