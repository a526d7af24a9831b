// A call that a connection has read and handed on, counted by that connection until it has run.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"

#include <cstddef>

namespace ZERB {

// Counted. Whoever counts the calls it hands to dispatch (the packet connection, which stops
// reading while they hold too much): each HeldCall it hands out is given back here exactly once,
// when its call has run, or is dropped unrun.
class ICallHolder : public virtual Common::IRefCnt
{
public:
    ~ICallHolder() override {}
    // The call whose packet had bytes bytes on the wire is done with. Any thread, holding no lock
    // of the dispatch queue or the pool; never throws.
    virtual void releaseCall(std::size_t bytes) noexcept = 0;
};

// The count one call holds with its holder: given back by release or the destructor, once. Moves
// with the call (PacketQueueElement); an empty one holds nothing.
class HeldCall
{
public:
    HeldCall() = default;
    // REQUIRES: holder has counted the call already (bytes with it).
    HeldCall(ICallHolder* holder, std::size_t bytes) : m_holder(holder), m_bytes(bytes) {}
    HeldCall(HeldCall&& other) noexcept : m_holder(other.m_holder), m_bytes(other.m_bytes) { other.m_holder = nullptr; }
    HeldCall& operator=(HeldCall&& other) noexcept
    {
        if (this != &other)
        {
            release();
            m_holder = other.m_holder;
            m_bytes = other.m_bytes;
            other.m_holder = nullptr;
        }
        return *this;
    }
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;
    ~HeldCall() { release(); }

    void release() noexcept
    {
        if (!m_holder)
            return;
        const Common::SmartPtr<ICallHolder> holder(m_holder);
        m_holder = nullptr;
        holder->releaseCall(m_bytes);
    }

private:
    Common::SmartPtr<ICallHolder> m_holder;
    std::size_t m_bytes = 0;
};

} // namespace ZERB
