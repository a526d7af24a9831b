// One pending value write of a data object, run later by the session's write queue.
#pragma once

#include "q7ifc/IVelmo.h"

#include "RAPI/rapi.h"
#include "RAPI/rapiRec.h"

#include "Common/SmartPtr.h"

#include <cstddef>
#include <string>
#include <vector>

namespace q7rapilib {

class Data;

// A plain object, owned by whoever made it until the write queue takes it. It holds the data
// object and the callback the data object had when the write was made, so both outlive a close
// that happens while the write waits. The values are engine values; a string write keeps its own
// copies of the texts, which the values point into (so the object is neither copied nor moved).
//
// Threads: filled on the dispatcher thread that made it; run and completed on the queue's worker.
class Flusher
{
public:
    Flusher(Data* data, int requestNr);
    ~Flusher();
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Each write gets exactly one of these. The tuples are the dimension's element numbers per
    // value, in value order.
    void setDoubles(const std::vector<int>& tuples, const std::vector<double>& values);
    void setInts(const std::vector<int>& tuples, const std::vector<int>& values);
    void setBools(const std::vector<int>& tuples, const std::vector<bool>& values);
    void setStrings(const std::vector<int>& tuples, const std::vector<std::string>& values);

    // The tuple list holds the data object's dimension of entries for every value, which is what
    // the engine reads.
    bool fits() const;
    // Performs the write and records the outcome in the status; an exception of the engine is
    // recorded as an error. REQUIRES: the engine lock, velmo not null. Never throws.
    void run(q7ifc::IVelmo* velmo);
    // Sends the outcome to the callback; a missing callback or a failing report is logged. No
    // lock may be held. Never throws.
    void complete();
    // For a write refused before it ran: the status it reports.
    RAPI::Status& status();
    int requestNr() const;
    // What the write costs in memory: the object, its place in a queue, its tuples, values and
    // texts as allocated. What it counts for in the write queue.
    std::size_t heldBytes() const;

    // What every write costs beyond its lists' contents: the object and the heap's share of its
    // own allocation and of its tuple, value and text lists', and its place in the queue. Measured
    // over 2,000 writes as the heap hands them out: 164 to 225 bytes (one value or a hundred,
    // numbers or texts); rounded up.
    static constexpr std::size_t kOverhead = 256;
    // What the heap adds to a text that does not fit in its string object (its chunk's header and
    // rounding).
    static constexpr std::size_t kTextOverhead = 16;

private:
    Common::SmartPtr<Data> m_Data;
    Common::SmartPtr<RAPI::IDataCallBack> m_CallBack;
    const int m_RequestNr;
    RAPI::Status m_Status;
    std::vector<int> m_Tuples;
    std::vector<q7ifc::Value> m_Values;
    std::vector<std::string> m_Texts;
};

} // namespace q7rapilib
