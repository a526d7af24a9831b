// Sequences a skeleton decodes arguments into, reused by later calls instead of made per call.
#pragma once

#include "zerb_export.h"

#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace ZERB {

namespace reused {
// What the calling thread keeps over every type, in every library: the one count keptBytes bounds.
ZERB_EXPORT std::size_t& keptOnThread();

template <class T>
std::size_t heapBytes(const std::vector<T>& values)
{
    return values.capacity() * sizeof(T);
}

// The heap bytes of texts: the strings' objects and every string's buffer beyond the object itself.
ZERB_EXPORT std::size_t heapBytes(const std::vector<std::string>& texts);
} // namespace reused

// Lends one of the calling thread's kept sequences of this type for the life of this object and
// keeps it again when the object goes: the next call decoded on the thread writes over the same
// vector (and, for texts, the same strings), so a stream of blocks costs no fresh vector, and no
// fresh string per name, once the thread has decoded one as large. A thread keeps at most
// keptPerType sequences of a type in each library that decodes it (the template lives in the
// decoding code), so a method with two such arguments reuses both, and at most keptBytes over all
// types and libraries together (the elements' storage and the strings' own buffers): a
// sequence that would take the thread past it is released when it comes back, so no thread holds
// on to a peer's largest packet. An object made while the kept ones are lent gets a fresh sequence.
// Used on one thread; the sequence is the callee's to read and may hold anything when lent.
// Made for narrow texts and the fixed-width numbers.
template <class Sequence>
class ReusedSequence
{
public:
    static constexpr std::size_t keptBytes = 4u * 1024 * 1024;
    static constexpr std::size_t keptPerType = 2;

    ReusedSequence()
    {
        std::vector<Sequence>& kept = keptOfType();
        if (kept.empty())
            return;
        m_values.swap(kept.back());
        kept.pop_back();
        reused::keptOnThread() -= cost(m_values);
    }

    ~ReusedSequence()
    {
        const std::size_t bytes = cost(m_values);
        std::vector<Sequence>& kept = keptOfType();
        std::size_t& keptBytesOnThread = reused::keptOnThread();
        if (bytes == 0 || kept.size() >= keptPerType || keptBytesOnThread + bytes > keptBytes)
            return;
        try
        {
            kept.reserve(keptPerType);
        }
        catch (const std::bad_alloc&)
        {
            return; // not kept: the next call makes its own
        }
        kept.push_back(std::move(m_values));
        keptBytesOnThread += bytes;
    }

    ReusedSequence(const ReusedSequence&) = delete;
    ReusedSequence& operator=(const ReusedSequence&) = delete;

    Sequence& values() { return m_values; }

    // The heap bytes values holds: its elements' storage and, for texts, every string's buffer.
    static std::size_t cost(const Sequence& values) { return reused::heapBytes(values); }

private:
    static std::vector<Sequence>& keptOfType()
    {
        thread_local std::vector<Sequence> kept;
        return kept;
    }

    Sequence m_values;
};

// A byte sequence a skeleton decodes an argument into, whose memory a later large call is received
// into: when the object goes, a vector of at least leastKeptBytes goes to one store for the whole
// process (the thread that receives a call is not the one that runs it), which keeps at most
// keptBytes; a packet that finds a byte sequence ending its body takes from it a vector that holds
// that sequence (take) and receives the sequence straight into it, with no fresh, zero-filled
// memory. Any thread.
class ZERB_EXPORT ReusedBytes
{
public:
    static constexpr std::size_t keptBytes = 4u * 1024 * 1024;
    static constexpr std::size_t leastKeptBytes = 64u * 1024;

    ReusedBytes() = default;
    ~ReusedBytes();
    ReusedBytes(const ReusedBytes&) = delete;
    ReusedBytes& operator=(const ReusedBytes&) = delete;

    std::vector<unsigned char>& values() { return m_values; }

    // The smallest kept vector whose capacity holds size bytes, or an empty vector when none
    // does. Its elements are an earlier call's bytes: resized to size, it zero-fills only what
    // lies past its old size.
    static std::vector<unsigned char> take(std::size_t size);
    // Keeps values for a later take, when it is large enough and the store has room; releases it
    // otherwise. Leaves values empty.
    static void keep(std::vector<unsigned char>& values);

private:
    std::vector<unsigned char> m_values;
};

} // namespace ZERB
