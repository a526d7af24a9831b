/*
 * Maps ids to records of activated servants under one lock. Both Register forms end in
 * Register_nolock, which refuses a taken id before it touches the servant, then gives the servant
 * its id and core and stores the record. Unregister finds the entry through the id the servant
 * carries, and getActivatedSkeleton hands out copies that stay usable after the entry is gone.
 */
#include "ZERB/core/ObjectRegistry.h"

#include "Common/Logging.h"
#include "ZERB/ISkeletonObject.h"
#include "ZERB/InvalidUseException.h"

#include <log4cxx/logger.h>

#include <climits>
#include <string>
#include <utility>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ObjectRegistry")

// "<file>(<line>)", as every registry text names an activation.
std::string origin(const ActivatedSkeleton& record)
{
    return record.getFile() + "(" + std::to_string(record.getLine()) + ")";
}

} // namespace

ObjectRegistry::ObjectRegistry(ICore* core) : m_core(core), m_lastObjectId(0) {}

ObjectRegistry::~ObjectRegistry()
{
    // Takes the records out of the map so that they are released after the lock but before the
    // members: a servant that dies here still finds m_lock and m_core in existence.
    std::map<LocalObjectId_t, ActivatedSkeleton> remaining;
    {
        Common::AutoLock guard(m_lock);
        if (!m_entries.empty())
        {
            LOG4CXX_WARN(logger(),
                         "while terminating the following " << m_entries.size() << " HostedObjects(s) were active:");
            for (const auto& entry : m_entries)
                LOG4CXX_WARN(logger(), "still active: '" << entry.first << "' and name '"
                                                         << entry.second.getActivationName() << "' activated from "
                                                         << origin(entry.second));
        }
        remaining.swap(m_entries);
    }
}

void ObjectRegistry::Register(ISkeletonObject* servant, char const* file, int line)
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "Register('" << static_cast<const void*>(servant) << "')");
    if (servant->getLocalObjectId() != 0)
        throw InvalidUseException("ObjectRegistry::Register: 'hostedObject' was already registered", true);
    // Ids are never reused, and wrapping would hand out 0 ("no object") and -1 (the object store).
    if (m_lastObjectId == INT_MAX)
        throw InvalidUseException("ObjectRegistry::Register: no object id left", true);
    // Counted up before the insertion, so a taken id is passed over for good. With the counter at
    // 4 and id 5 registered explicitly, this call throws and the next one gets 6.
    ++m_lastObjectId;
    Register_nolock(m_lastObjectId, servant, file, line);
}

void ObjectRegistry::Register(LocalObjectId_t const& id, ISkeletonObject* servant, char const* file, int line)
{
    Common::AutoLock guard(m_lock);
    LOG4CXX_TRACE(logger(), "Register(" << id << "," << static_cast<const void*>(servant) << ")");
    Register_nolock(id, servant, file, line);
}

void ObjectRegistry::Register_nolock(LocalObjectId_t const& id, ISkeletonObject* servant, char const* file, int line)
{
    auto existing = m_entries.find(id);
    if (existing != m_entries.end())
        throw InvalidUseException(("object with id'" + std::to_string(id) + "' and name '" +
                                   existing->second.getActivationName() + "' was already activated from " +
                                   origin(existing->second))
                                      .c_str(),
                                  true);
    // The lock is held from here until the record is stored, so no other thread can find the entry
    // before its servant has the id and core.
    servant->setLocalObjectId(id, m_core.get());
    ActivatedSkeleton record(id, servant->getActivateLogName(), file ? file : "", line, servant);
    LOG4CXX_DEBUG(logger(), "registering object with objectId='" << id << "' and name '" << record.getActivationName()
                                                                 << "' activated from " << origin(record));
    // The record is moved away here, so the log line that reads it has to come first. The id was
    // found free above, under the same lock, so the insertion cannot meet a duplicate.
    m_entries.emplace(id, std::move(record));
}

void ObjectRegistry::Unregister(ISkeletonObject* servant)
{
    ActivatedSkeleton removed;
    {
        Common::AutoLock guard(m_lock);
        const LocalObjectId_t id = servant->getLocalObjectId();
        LOG4CXX_TRACE(logger(), "Unregister(" << id << ")");
        auto it = m_entries.find(id);
        // A servant keeps its id after removal, so unregistering it a second time normally ends in
        // this exception.
        if (it == m_entries.end())
            throw InvalidUseException("ObjectRegistry::Unregister: 'objID' does not exist in map", true);
        // Taken out before the erase, so that erasing under the lock cannot drop the servant's
        // last reference.
        removed = std::move(it->second);
        m_entries.erase(it);
    }
    // The registry's reference goes after the lock: it may be the servant's last.
}

bool ObjectRegistry::getActivatedSkeleton(LocalObjectId_t const& id, ActivatedSkeleton& out) const
{
    LOG4CXX_TRACE(logger(), "getActivatedSkeleton(" << id << ")");
    Common::AutoLock guard(m_lock);
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return false;
    // Copied with the lock held, so the caller's reference exists before a concurrent Unregister
    // can drop the registry's.
    out = it->second;
    return true;
}

} // namespace ZERB
