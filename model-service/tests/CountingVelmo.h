// The in-memory engine, counting how often each handle is deleted, so that tests can tell a handle
// left behind from one deleted twice.
#pragma once

#include "MockVelmo/VelmoInterface.h"

#include <atomic>
#include <map>
#include <mutex>

namespace q7rapilib {

// Any thread; the counts have a lock of their own.
class CountingVelmo : public MockVelmo::VelmoInterface
{
public:
    int IdentifierHandleDelete(int handle) override
    {
        count(m_Identifiers, handle);
        return MockVelmo::VelmoInterface::IdentifierHandleDelete(handle);
    }

    int ProcedureHandleDelete(int handle) override
    {
        count(m_Procedures, handle);
        return MockVelmo::VelmoInterface::ProcedureHandleDelete(handle);
    }

    // An engine that delivers fewer elements than asked: each multi-read delivers at most cap
    // (0 delivers nothing); a negative cap delivers what is asked.
    int ValueNextMultiN(int handle, int* count, int* tuples, q7ifc::Value* values) override
    {
        const int cap = m_DeliveryCap.load();
        if (cap >= 0 && *count > cap)
        {
            *count = cap;
            if (cap == 0)
                return 1;
        }
        return MockVelmo::VelmoInterface::ValueNextMultiN(handle, count, tuples, values);
    }
    std::atomic<int> m_DeliveryCap{-1};

    // How often the service asked to delete an identifier or procedure handle.
    int identifierDeletions(int handle) const { return read(m_Identifiers, handle); }
    int procedureDeletions(int handle) const { return read(m_Procedures, handle); }

private:
    void count(std::map<int, int>& counts, int handle)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        ++counts[handle];
    }

    int read(const std::map<int, int>& counts, int handle) const
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        auto found = counts.find(handle);
        return found == counts.end() ? 0 : found->second;
    }

    mutable std::mutex m_Lock;
    std::map<int, int> m_Identifiers;
    std::map<int, int> m_Procedures;
};

} // namespace q7rapilib
