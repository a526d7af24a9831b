/*
 * Supplies default servant behaviour, resting on an id and a core that setLocalObjectId sets
 * together; id 0 counts as no valid id.
 */
#include "ZERB/BaseSkeletonObject.h"

#include "ZERB/ICore.h"

namespace ZERB {

BaseSkeletonObject::BaseSkeletonObject() : m_localObjectId(0) {}

BaseSkeletonObject::~BaseSkeletonObject() = default;

void BaseSkeletonObject::deactivate()
{
    // Before a core is set there is nothing to withdraw from, so this does nothing.
    if (m_core)
        m_core->deactivate(this);
}

ICore* BaseSkeletonObject::getCore() const
{
    return m_core.get();
}

LocalObjectId_t const& BaseSkeletonObject::getLocalObjectId() const
{
    return m_localObjectId;
}

void BaseSkeletonObject::heartbeat() {}

bool BaseSkeletonObject::refersToSameObject(ISkeletonObject const* other) const
{
    // Identity is the address, not the id.
    return other == static_cast<ISkeletonObject const*>(this);
}

bool BaseSkeletonObject::hasValidObjectId() const
{
    return m_localObjectId != 0;
}

void BaseSkeletonObject::setLocalObjectId(LocalObjectId_t const& id, ICore* core)
{
    m_localObjectId = id;
    m_core = core;
}

} // namespace ZERB
