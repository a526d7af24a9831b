// A client's cursor over the values of one data object, sent to the client block by block.
#pragma once

#include "q7rapilib/IteratorBlock.h"
#include "q7rapilib/ThreadState.h"

#include "RAPI/rapiSkel.h"

#include "Common/Lock.h"
#include "Common/SmartPtr.h"

#include <string>
#include <vector>

namespace q7ifc {
class IVelmo;
union Value;
} // namespace q7ifc

namespace q7rapilib {

class Data;

// Walks an engine identifier handle of its own, so iterators never move each other's position.
// Counted; created, activated and listed by its data object (Data::openIterator), which closes it
// when it closes itself. Remote requests arrive on dispatcher threads, several at a time.
//
// Generations: reset and requestSearchBlocks start a new one with the client's number. Every block
// carries the number of the generation it belongs to and a sequence number counting that
// generation's blocks from 0; a requestNextBlock numbered below the current generation is dropped.
//
// Locks: the iterator lock serialises the generation and the fetching of each block (values and
// numbers together); the engine lock is taken inside it, never the other way round. Replies go
// out with no lock held. close and internalClose take no iterator lock.
//
// Nothing is sent for a block fetched after the iterator or the engine closed, nor for a data
// object whose type has no values; without a callback blocks are fetched and dropped. A block
// size of 0 or below answers each request with one empty error block and calls no engine.
class Iterator : public virtual RAPI::IteratorSkeleton
{
public:
    // The class name in status messages.
    static const char* const m_ClassName;

    // Takes references to callback (may be null) and data, and owns handle from now on: it is
    // deleted by internalClose. Calls no engine.
    Iterator(RAPI::IIteratorCallBack* callback, Data* data, int blockSize, int handle, int dimension);
    ~Iterator() noexcept override;

    int getBlockSize() const;
    int getDimension() const;
    // -2 once closed. Written under the engine lock.
    int getHandle() const;

    // Starts generation firstValidRequestNr before the first value and answers the data version.
    // A closed iterator answers success with dataVersion as passed.
    void reset(int const& firstValidRequestNr, int& dataVersion, RAPI::Status& status) override;
    void requestNextBlock(int const& requestNr) override;
    // Starts generation firstValidRequestNr at the first value at or after tuple and sends up to
    // nrBlocks blocks (at least one) while values remain and no newer generation starts.
    void requestSearchBlocks(int const& firstValidRequestNr, int const& nrBlocks,
                             std::vector<int> const& tuple) override;
    // Takes the iterator out of its data object and closes it; once only.
    void close() override;
    // Deletes the handle and deactivates the object. REQUIRES: the engine lock is held.
    // Data objects call it under their engine lock, which the analysis cannot tie to this object's
    // reference to that lock.
    void internalClose() NO_THREAD_SAFETY_ANALYSIS;

private:
    enum class Fetch
    {
        Done,
        // The iterator or the engine closed: the block is not sent.
        Closed
    };

    // An empty block with room for the one tuple a search starts from.
    void prepare(IteratorBlock& block) const;
    // Appends the values after the engine's position from value index start on; a failure keeps
    // the first start values. REQUIRES: the iterator lock.
    Fetch fill(IteratorBlock& block, int start) REQUIRES(m_Lock);
    Fetch fillNumeric(IteratorBlock& block, int start) REQUIRES(m_Lock);
    // The engine's multi-read (read) of the values after start into the block's tuples, in calls
    // that begin small and double while the engine fills them, up to the block size: buffers
    // follow what the engine delivers, never the block size alone. Each call's values go to
    // take(records, textBuffers, firstIndex, delivered), with 16-byte text buffers when texts.
    // Sets the block's count and sizes its tuples; a failure keeps the values read before it with
    // the error in the status (none for the end of the values). REQUIRES: the iterator lock;
    // takes the engine lock.
    template <class Take>
    Fetch readNext(IteratorBlock& block, int start, bool texts, const char* step,
                   int (q7ifc::IVelmo::*read)(int, int*, int*, q7ifc::Value*), Take take) REQUIRES(m_Lock)
        EXCLUDES(m_EngineLock.mutex());
    Fetch fillStrings(IteratorBlock& block, int start) REQUIRES(m_Lock);
    // Reads a text longer than the first buffer again at its full size. REQUIRES: the iterator
    // lock; takes the engine lock.
    Fetch refetchText(IteratorBlock& block, size_t index, int needed) REQUIRES(m_Lock) EXCLUDES(m_EngineLock.mutex());
    // The first value at or after the block's first tuple into value index 0; false when there
    // is none (or the engine failed, with the status saying so). REQUIRES: the iterator lock.
    enum class Search
    {
        Found,
        NotFound,
        Closed
    };
    Search search(IteratorBlock& block);
    // The handle's engine when it may be called. REQUIRES: the engine lock.
    q7ifc::IVelmo* usableEngine(const char* step) const REQUIRES(m_EngineLock.mutex());
    // Takes the engine's last error after a failed read; quietNumber and 0 add nothing. Answers
    // the engine's number. REQUIRES: the engine lock.
    int readError(int quietNumber, RAPI::Status& status) const REQUIRES(m_EngineLock.mutex());
    // The session's engine, null once closed. The iterator's engine lock is its data object's,
    // which the analysis cannot tie to the data object's own name for it: the body is exempt,
    // its callers are checked.
    q7ifc::IVelmo* sessionEngine() const REQUIRES(m_EngineLock.mutex()) NO_THREAD_SAFETY_ANALYSIS;
    // Sends the block through the reply of the data object's type; dropped without a callback.
    void send(const IteratorBlock& block) const;
    bool hasValues() const;
    bool badBlockSize() const;

    const Common::SmartPtr<RAPI::IIteratorCallBack> m_CallBack;
    const Common::SmartPtr<Data> m_Data;
    int m_Handle;
    const int m_Dimension;
    const int m_BlockSize;
    // Under m_Lock.
    int m_SeqNr GUARDED_BY(m_Lock);
    int m_FirstValidRequestNr GUARDED_BY(m_Lock);
    ThreadState& m_EngineLock;
    Common::LockImpl m_Lock;
    const std::string m_Name;
    // Type of the data object, fixed at creation.
    const int m_Type;
};

} // namespace q7rapilib
