// The base of every generated skeleton: what a servant is to its core.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/ISkeletonObject.h"
#include "zerb_export.h"

namespace ZERB {

// Holds the id and the counted core reference that activation gives the servant; the generated
// skeleton supplies the rest of ISkeletonObject. The id and core are set once, under the object
// registry's lock, before any call reaches the servant, and not cleared by deactivate.
class ZERB_EXPORT BaseSkeletonObject : public virtual ISkeletonObject
{
public:
    BaseSkeletonObject();
    ~BaseSkeletonObject() override;

    // Asks the core to remove the servant from its registry; nothing for a servant that was never
    // activated (it has no core to ask).
    void deactivate() override;
    ICore* getCore() const override;
    LocalObjectId_t const& getLocalObjectId() const override;
    void heartbeat() override;
    bool refersToSameObject(ISkeletonObject const* other) const override;
    bool hasValidObjectId() const override;
    void setLocalObjectId(LocalObjectId_t const& id, ICore* core) override;

private:
    LocalObjectId_t m_localObjectId;
    Common::SmartPtr<ICore> m_core;
};

} // namespace ZERB
