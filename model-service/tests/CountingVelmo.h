// The in-memory engine, counting how often each handle is deleted, so that tests can tell a handle
// left behind from one deleted twice.
#pragma once

#include "CallGate.h"

#include "MockVelmo/VelmoInterface.h"

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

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
        if (m_NextFailure.load() != 0)
        {
            m_InjectedFailure = m_NextFailure.load();
            return 0;
        }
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
    // Handle resets fail while set (with engine number 500); the last identifier handle created.
    std::atomic<bool> m_FailReset{false};
    int ValueResetHandle(int handle) override
    {
        if (m_FailReset.load())
        {
            m_InjectedFailure = 500;
            return 0;
        }
        return MockVelmo::VelmoInterface::ValueResetHandle(handle);
    }
    int IdentifierHandleCreate(char* name, int* domains, int* slices, int flags, int* handle) override
    {
        const int created = MockVelmo::VelmoInterface::IdentifierHandleCreate(name, domains, slices, flags, handle);
        m_LastCreated = *handle;
        return created;
    }
    std::atomic<int> m_LastCreated{-1};
    // Multi-reads of numbers fail with this engine number while it is not 0.
    std::atomic<int> m_NextFailure{0};
    int APILastError(int* code, char* message) override
    {
        if (m_InjectedFailure == 0)
            return MockVelmo::VelmoInterface::APILastError(code, message);
        *code = m_InjectedFailure;
        std::strcpy(message, "the read failed");
        m_InjectedFailure = 0;
        return 1;
    }

    // Value assignments throw while m_ThrowOnAssign is set, and wait while they are held back, so
    // a test can fill the write queue behind one write in progress.
    int ValueAssignMultiN(int handle, int count, int* tuples, q7ifc::Value* values) override
    {
        if (m_ThrowOnAssign.load())
            throw std::runtime_error("the adapter could not convert the value");
        m_AssignmentGate.pass();
        keepAssigned(count, values);
        return MockVelmo::VelmoInterface::ValueAssignMultiN(handle, count, tuples, values);
    }
    std::atomic<bool> m_ThrowOnAssign{false};

    int ValueAssignMultiS(int handle, int count, int* tuples, q7ifc::Value* values) override
    {
        keepAssigned(count, values);
        return MockVelmo::VelmoInterface::ValueAssignMultiS(handle, count, tuples, values);
    }
    // The bytes of every value a multi-assignment was handed, as the engine reads them.
    std::vector<std::array<unsigned char, sizeof(q7ifc::Value)>> assignedValues() const
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Assigned;
    }

    void holdAssignments(bool hold) { m_AssignmentGate.hold(hold); }

    // Waits up to 10 s until an assignment is held back.
    bool awaitHeldAssignment() { return m_AssignmentGate.awaitWaiting(); }

    // How often the service asked to delete an identifier or procedure handle.
    int identifierDeletions(int handle) const { return read(m_Identifiers, handle); }
    int procedureDeletions(int handle) const { return read(m_Procedures, handle); }

private:
    void keepAssigned(int count, const q7ifc::Value* values)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        for (int k = 0; k < count; ++k)
        {
            std::array<unsigned char, sizeof(q7ifc::Value)> bytes;
            std::memcpy(bytes.data(), &values[k], bytes.size());
            m_Assigned.push_back(bytes);
        }
    }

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
    // The failure APILastError tells next; under the session's engine lock.
    int m_InjectedFailure = 0;
    std::map<int, int> m_Identifiers;
    std::map<int, int> m_Procedures;
    std::vector<std::array<unsigned char, sizeof(q7ifc::Value)>> m_Assigned;
    CallGate m_AssignmentGate;
};

} // namespace q7rapilib
