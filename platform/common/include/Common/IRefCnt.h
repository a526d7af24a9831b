// Intrusive reference count shared by every counted object.
#pragma once

#include "common_export.h"

#include <atomic>
#include <cstdint>

namespace Common {

// Interfaces derive from it publicly and virtually, so an object that implements several of them
// carries one count. A new object starts at 0: the creator (a factory, or `new` handed straight to
// a SmartPtr) owns nothing until someone adds a reference. A copy starts at 0 as well, and copy
// assignment keeps the target's count: a count belongs to an object, never to its value.
//
// The count changes atomically, so references may be added and released on any thread. The object
// is deleted, through the virtual destructor, by the releaseRef that brings the count to 0; nobody
// may touch it afterwards.
class COMMON_EXPORT IRefCnt
{
public:
    IRefCnt() : m_refCnt(0) {}
    IRefCnt(const IRefCnt&) : m_refCnt(0) {}
    IRefCnt& operator=(const IRefCnt&) { return *this; }
    // Defined in the library, so the class's vtable and type information have one home there.
    virtual ~IRefCnt();

    // Returns the count after the increment.
    int32_t addRef() const { return m_refCnt.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Returns the count after the decrement; at 0 the object is gone when this returns.
    int32_t releaseRef() const
    {
        // acq_rel: every write made through other references happens before the delete below.
        const int32_t count = m_refCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0)
            delete this;
        return count;
    }

    // A snapshot; other threads may change it at once.
    int32_t getRefCnt() const { return m_refCnt.load(std::memory_order_acquire); }

private:
    mutable std::atomic<int32_t> m_refCnt;
};

} // namespace Common
