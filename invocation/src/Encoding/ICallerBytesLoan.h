// Sending a waiting caller's large arguments from the caller's own memory.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"

namespace ZERB {

// A packet's leave to send blocks straight from the vectors its inserter was given instead of
// copies. Counted; shared by the packet, which may be written on the reactor thread long after it
// was handed over, and by the caller, which ends the loan before any of those vectors may change
// or go (a two-way call: when its wait ends, by an answer, a time-out or a close).
class ICallerBytesLoan : public virtual Common::IRefCnt
{
public:
    // After it returns nothing reads the caller's vectors any more: the bytes of them the packet
    // has not sent yet are copied into the packet, which goes out as it would have. Waits for a
    // write from those vectors that is under way. Any thread; a second call does nothing; never
    // throws (without memory for the copy, the packet fails at its next write and its connection
    // closes).
    virtual void end() = 0;
    ~ICallerBytesLoan() override {}
};

// A packet that can send blocks from the caller's memory (the binary encoding's packets).
class ICallerBytesBorrower
{
public:
    // From now on the packet's inserter refers to, rather than copies, each sequence of
    // fixed-width numbers of at least 64 KiB. Called on the thread that inserts, before the packet
    // is handed over; a second call returns the same loan. The loan must be ended before those
    // vectors change or go.
    virtual Common::SmartPtr<ICallerBytesLoan> lendCallerBytes() = 0;

protected:
    ~ICallerBytesBorrower() {}
};

} // namespace ZERB
