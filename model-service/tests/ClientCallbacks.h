// A client's data and element space callbacks for the tests: they keep what they are sent, from
// any thread (a dispatcher thread over a connection, or the caller's own).
#pragma once

#include "RAPI/rapiSkel.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace q7rapilib {

// Keeps the blocks and write confirmations it is sent; any thread may report.
class DataCallback : public virtual RAPI::DataCallBackSkeleton
{
public:
    struct Block
    {
        int requestNr;
        int offset;
        std::vector<int> elements;
        RAPI::Status status;
    };

    void flushComplete(int const& requestNr, RAPI::Status const& status) override
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Flushes.emplace_back(requestNr, status);
        m_FlushArrived.notify_all();
    }

    // Waits up to 10 s until count confirmations have arrived; all that arrived, in order.
    std::vector<std::pair<int, RAPI::Status>> awaitFlushes(size_t count)
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_FlushArrived.wait_for(hold, std::chrono::seconds(10), [&] { return m_Flushes.size() >= count; });
        return m_Flushes;
    }
    void onData(int const& requestNr, int const& offset, std::vector<int> const& elements,
                RAPI::Status const& status) override
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Blocks.push_back(Block{requestNr, offset, elements, status});
        m_BlockArrived.notify_all();
    }

    // Waits up to 10 s until count blocks have arrived; takes all that arrived.
    std::vector<Block> awaitBlocks(size_t count)
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_BlockArrived.wait_for(hold, std::chrono::seconds(10), [&] { return m_Blocks.size() >= count; });
        std::vector<Block> taken;
        taken.swap(m_Blocks);
        return taken;
    }

    std::vector<Block> takeBlocks()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        std::vector<Block> taken;
        taken.swap(m_Blocks);
        return taken;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_FlushArrived;
    std::condition_variable m_BlockArrived;
    std::vector<Block> m_Blocks;
    std::vector<std::pair<int, RAPI::Status>> m_Flushes;
};

struct NamesReply
{
    int requestNr;
    int totalLength;
    int offset;
    std::vector<std::string> names;
    RAPI::Status status;
};

struct NumbersReply
{
    int requestNr;
    std::vector<int> numbers;
    RAPI::Status status;
};

// Keeps every reply; any thread.
class LabelsCallback : public virtual RAPI::ElementSpaceCallBackSkeleton
{
public:
    void onElementNames(int const& requestNr, int const& totalLength, int const& offset,
                        std::vector<std::string> const& names, RAPI::Status const& status) override
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Names.push_back(NamesReply{requestNr, totalLength, offset, names, status});
        m_NamesArrived.notify_all();
    }

    // Waits up to timeout until done(replies so far) holds; false when it did not. Replies come
    // on any dispatcher thread, so a later block may come first.
    bool awaitNames(const std::function<bool(const std::vector<NamesReply>&)>& done, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        return m_NamesArrived.wait_for(hold, timeout, [&] { return done(m_Names); });
    }

    void newElementNumbers(int const& requestNr, std::vector<int> const& nrs, RAPI::Status const& status) override
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Numbers.push_back(NumbersReply{requestNr, nrs, status});
    }

    std::vector<NamesReply> names() const
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Names;
    }

    std::vector<NumbersReply> numbers() const
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Numbers;
    }

private:
    mutable std::mutex m_Lock;
    std::condition_variable m_NamesArrived;
    std::vector<NamesReply> m_Names;
    std::vector<NumbersReply> m_Numbers;
};

} // namespace q7rapilib
