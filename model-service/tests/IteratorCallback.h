// A client's iterator callback for the tests: keeps the blocks it is sent.
#pragma once

#include "q7rapilib/IteratorBlock.h"

#include "RAPI/rapiSkel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace q7rapilib {

// Keeps every block it is sent, from any thread (a dispatcher thread over a connection).
class IteratorCallback : public virtual RAPI::IteratorCallBackSkeleton
{
public:
    // The four data callbacks work alike: header fills the fields common to every kind, one value
    // vector is set and the others stay as IteratorBlock leaves them, and keep stores the result.
    // Only keep takes m_Lock, once the block is complete, so take and await never hand out a
    // half-filled one.
    void onDoubleData(int const& requestNr, int const& seqNr, std::vector<int> const& tuples,
                      std::vector<double> const& values, RAPI::Status const& status) override
    {
        IteratorBlock block = header(requestNr, seqNr, tuples, status, values.size());
        block.doubles = values;
        keep(block);
    }
    void onIntData(int const& requestNr, int const& seqNr, std::vector<int> const& tuples,
                   std::vector<int> const& values, RAPI::Status const& status) override
    {
        IteratorBlock block = header(requestNr, seqNr, tuples, status, values.size());
        block.ints = values;
        keep(block);
    }
    void onBoolData(int const& requestNr, int const& seqNr, std::vector<int> const& tuples,
                    std::vector<bool> const& values, RAPI::Status const& status) override
    {
        IteratorBlock block = header(requestNr, seqNr, tuples, status, values.size());
        block.bools = values;
        keep(block);
    }
    void onStringData(int const& requestNr, int const& seqNr, std::vector<int> const& tuples,
                      std::vector<std::string> const& values, RAPI::Status const& status) override
    {
        IteratorBlock block = header(requestNr, seqNr, tuples, status, values.size());
        block.texts = values;
        keep(block);
    }

    // Waits up to 10 s until count blocks have arrived; takes all that arrived.
    std::vector<IteratorBlock> await(size_t count)
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        // The predicate is tested under the lock before and after each wake-up, so blocks that
        // arrived earlier count too. The result of wait_for is ignored: after a timeout the caller
        // gets fewer than count blocks, possibly none, and must check the size.
        m_Arrived.wait_for(hold, std::chrono::seconds(10), [&] { return m_Blocks.size() >= count; });
        std::vector<IteratorBlock> taken;
        taken.swap(m_Blocks);
        return taken;
    }

    // Returns at once with whatever has arrived, and the swap leaves the store empty, so the next
    // call sees only newer blocks. It suits calls whose blocks are delivered before the request
    // returns.
    std::vector<IteratorBlock> take()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        std::vector<IteratorBlock> taken;
        taken.swap(m_Blocks);
        return taken;
    }

private:
    // count is the number of values, not of tuple indices: a two-dimensional block of 100 values
    // has count 100 and 200 entries in tuples.
    static IteratorBlock header(int requestNr, int seqNr, const std::vector<int>& tuples, const RAPI::Status& status,
                                size_t count)
    {
        IteratorBlock block;
        block.requestNr = requestNr;
        block.seqNr = seqNr;
        block.tuples = tuples;
        block.status = status;
        block.count = count;
        return block;
    }
    void keep(const IteratorBlock& block)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Blocks.push_back(block);
        m_Arrived.notify_all();
    }

    // Guards m_Blocks; m_Arrived is waited on with it.
    std::mutex m_Lock;
    std::condition_variable m_Arrived;
    std::vector<IteratorBlock> m_Blocks;
};

} // namespace q7rapilib
