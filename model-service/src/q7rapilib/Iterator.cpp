/*
 * Reads a data object's values from the engine in blocks and hands them to the client's callback.
 * A plain request prepares a block, fills it from the engine's current position and sends it; a
 * search first moves that position, and its hit becomes value 0 of the first block. Numbers and
 * texts share one reading loop, readNext, and differ in how they take over the engine's records.
 * m_Lock keeps a block's values and its numbers together, while the engine lock is taken inside it
 * for the engine calls. A handle of -2 or a null engine ends a fetch without a reply.
 */
#include "q7rapilib/Iterator.h"

#include "q7rapilib/Data.h"
#include "q7rapilib/EngineValue.h"
#include "q7rapilib/ErrorHandling.h"

#include "q7ifc/IVelmo.h"

#include "Common/Logging.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace q7rapilib {

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.Iterator")

// The engine's number for "no value at or after the tuple": the end of the values, not a failure
// (as kEngineNoNextValue).
const int kNoValueAtOrAfter = 145;
// Values the first engine call of a block asks for; each call that is filled asks for twice as
// many, up to the block size.
const size_t kFirstRead = 1024;

// The types that have a value list and a reply in this class: 33 fills bools, 35 doubles, 37
// texts, and 34 and 36 share the ints.
bool isValueType(int type)
{
    return type >= 33 && type <= 37;
}

} // namespace

const char* const Iterator::m_ClassName = "Iterator";

// data must not be null. blockSize and dimension are stored unchecked; badBlockSize judges them
// when blocks are requested.
Iterator::Iterator(RAPI::IIteratorCallBack* callback, Data* data, int blockSize, int handle, int dimension)
    : m_CallBack(callback),
      m_Data(data),
      m_Handle(handle),
      m_Dimension(dimension),
      m_BlockSize(blockSize),
      m_SeqNr(-1),
      m_FirstValidRequestNr(0),
      m_EngineLock(data->getEngineLock()),
      m_Name(data->getName()),
      m_Type(data->getType())
{
    LOG4CXX_TRACE(logger(), m_Name << ": ctor[m_Handle=" << m_Handle << "]");
}

Iterator::~Iterator() noexcept = default;

int Iterator::getBlockSize() const
{
    return m_BlockSize;
}

int Iterator::getDimension() const
{
    return m_Dimension;
}

int Iterator::getHandle() const
{
    return m_Handle;
}

bool Iterator::hasValues() const
{
    return isValueType(m_Type);
}

// A size the client chose (or a transmit size too small for one value) that no block can honour;
// the tuple list of a block must also fit the engine's int counts.
bool Iterator::badBlockSize() const
{
    // The product is formed in 64 bits because two ints can overflow: 100,000 values of dimension
    // 30,000 need 3,000,000,000 entries, above the int limit of 2,147,483,647. A dimension of 0 is
    // accepted.
    return m_BlockSize <= 0 || m_Dimension < 0 ||
           static_cast<int64_t>(m_BlockSize) * m_Dimension > std::numeric_limits<int>::max();
}

q7ifc::IVelmo* Iterator::usableEngine(const char* step) const
{
    // internalClose writes -2 under the engine lock, so the answer holds for as long as the caller
    // keeps that lock. Fetch the pointer again after each new hold instead of storing it.
    if (m_Handle == -2)
    {
        LOG4CXX_DEBUG(logger(), m_Name << ": " << step << ": not a valid handle");
        return nullptr;
    }
    return sessionEngine();
}

int Iterator::readError(int quietNumber, RAPI::Status& status) const
{
    return getLastVelmoErrorExcept(sessionEngine(), quietNumber, m_ClassName, m_Name.c_str(), status);
}

q7ifc::IVelmo* Iterator::sessionEngine() const
{
    return m_Data->getVelmo();
}

void Iterator::reset(int const& firstValidRequestNr, int& dataVersion, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), m_Name << ": reset");
    // Held to the end, so no block can be fetched between the change of the numbers and the
    // engine's return to the start.
    Common::AutoLock hold(m_Lock);
    // requestNextBlock increments before use, so -1 gives the generation's first block the number
    // 0.
    m_SeqNr = -1;
    m_FirstValidRequestNr = firstValidRequestNr;
    status.flags = 0;
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = usableEngine("reset");
    if (!velmo)
        return;
    if (!velmo->ValueResetHandle(m_Handle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->ValueResetHandle(m_Handle)");
        getLastVelmoError(velmo, m_ClassName, m_Name.c_str(), status);
    }
    // Flags were cleared above, so 0 here means that resetting the handle recorded nothing. After
    // a recorded failure the version is not asked for and dataVersion stays as passed.
    if (status.flags == 0 && !velmo->IdentifierDataVersion(m_Handle, &dataVersion))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierDataVersion(m_Handle, &dataVersion)");
        getLastVelmoError(velmo, m_ClassName, m_Name.c_str(), status);
    }
}

void Iterator::requestNextBlock(int const& requestNr)
{
    LOG4CXX_TRACE(logger(), m_Name << ": requestNextBlock");
    if (!hasValues())
        return;
    IteratorBlock block;
    {
        Common::AutoLock hold(m_Lock);
        // After a reset to 5, request 4 is dropped, while requests 5, 6 and 7 are answered as
        // blocks 5/0, 5/1 and 5/2: a block carries the generation's number, not the request's.
        if (requestNr < m_FirstValidRequestNr)
            return;
        block.requestNr = m_FirstValidRequestNr;
        // Counted before the size check, so an error block takes a sequence number too.
        block.seqNr = ++m_SeqNr;
        if (badBlockSize())
            setError(block.status, 0, m_ClassName, m_Name.c_str(), "bad request", VelmoBadRequest);
        else
        {
            prepare(block);
            if (fill(block, 0) == Fetch::Closed)
                return;
        }
    }
    if (m_Type == 37)
        LOG4CXX_TRACE(logger(), "nTup = " << block.tuples.size() << ", nVal =  " << block.texts.size());
    // The lock is released by now, so two threads may send in another order than they fetched; the
    // sequence number tells the client the right one.
    send(block);
}

void Iterator::requestSearchBlocks(int const& firstValidRequestNr, int const& nrBlocks, std::vector<int> const& tuple)
{
    LOG4CXX_TRACE(logger(), m_Name << ": requestSearchBlock");
    IteratorBlock block;
    // Needs no lock, as it reads only constant members. The check must come before prepare, where
    // a negative dimension cast to size_t would ask for an enormous list.
    if (!badBlockSize())
    {
        prepare(block);
        // A short tuple is completed with zeros and a long one is cut: {4, 7} becomes {4, 7, 0}
        // for dimension 3 and {4} for dimension 1.
        const size_t given = std::min(tuple.size(), block.tuples.size());
        std::copy(tuple.begin(), tuple.begin() + static_cast<std::ptrdiff_t>(given), block.tuples.begin());
    }
    {
        // The new generation, the search, its first block and their numbers under one hold: a
        // request of the new generation coming in between would take the old position's values.
        Common::AutoLock hold(m_Lock);
        m_FirstValidRequestNr = firstValidRequestNr;
        // The first block gets 0 directly; later ones increment from here.
        m_SeqNr = 0;
        if (!hasValues())
            return;
        block.requestNr = m_FirstValidRequestNr;
        block.seqNr = m_SeqNr;
        if (badBlockSize())
            setError(block.status, 0, m_ClassName, m_Name.c_str(), "bad request", VelmoBadRequest);
        else
        {
            switch (search(block))
            {
            case Search::Closed:
                return;
            case Search::NotFound:
                // The empty block is still sent, so the client learns that nothing was found or,
                // from the status, what failed. Its count of 0 also keeps the loop below from
                // running.
                block.tuples.clear();
                block.count = 0;
                break;
            case Search::Found:
                // Index 0 holds the found value, so a block size of 10 leaves at most nine more to
                // read.
                if (fill(block, 1) == Fetch::Closed)
                    return;
                break;
            }
        }
    }
    // The first block goes out whatever nrBlocks says. The loop stops after a block with no
    // values, not after a partly filled one: 15 values in blocks of 10 with nrBlocks 5 give blocks
    // of 10, 5 and 0 values.
    send(block);
    // The status of the request gathers every block's messages.
    for (int64_t remaining = static_cast<int64_t>(nrBlocks) - 1; remaining > 0 && block.count > 0; --remaining)
    {
        {
            // Taken anew for each block, so a reset or another search can come in between; its
            // higher number then ends this search.
            Common::AutoLock hold(m_Lock);
            if (firstValidRequestNr < m_FirstValidRequestNr)
                return;
            prepare(block);
            if (fill(block, 0) == Fetch::Closed)
                return;
            block.requestNr = m_FirstValidRequestNr;
            block.seqNr = ++m_SeqNr;
        }
        send(block);
    }
}

void Iterator::prepare(IteratorBlock& block) const
{
    // Room for the tuple a search starts from; the reads grow it by what the engine delivers.
    block.tuples.assign(static_cast<size_t>(m_Dimension), 0);
    // The previous block's value lists are left in place. The next fill resizes them to its own
    // count, even when that is 0.
    block.count = 0;
}

Iterator::Search Iterator::search(IteratorBlock& block)
{
    const char* step = m_Type == 37   ? "searchString"
                       : m_Type == 35 ? "searchDouble"
                       : m_Type == 33 ? "searchBool"
                                      : "searchInt";
    LOG4CXX_TRACE(logger(), m_Name << ": " << step);
    std::string text(static_cast<size_t>(kFirstTextBuffer), '\0');
    q7ifc::Value record{};
    if (m_Type == 37)
    {
        // Length goes in as the room offered and comes back as the room the text needs, terminator
        // included. The comparisons with offered rely on this.
        record.Length = kFirstTextBuffer;
        record.String = &text[0];
    }
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = usableEngine(step);
    if (!velmo)
        return Search::Closed;
    const bool searched = m_Type == 37 ? velmo->ValueSearchS(m_Handle, block.tuples.data(), &record)
                                       : velmo->ValueSearchN(m_Handle, block.tuples.data(), &record);
    // The number 145 adds nothing to the status, so NotFound with a clean status means the values
    // have ended, while another nonzero number leaves its error there. A failure reported with
    // number 0 is treated as a hit.
    if (!searched && readError(kNoValueAtOrAfter, block.status) != 0)
        return Search::NotFound;
    block.count = 1;
    switch (m_Type)
    {
    case 33:
        block.bools.assign(1, record.Int != 0);
        break;
    case 35:
        block.doubles.assign(1, record.Double);
        break;
    case 37:
    {
        // A long text is read again, at the found tuple, in a buffer of exactly its size.
        int offered = kFirstTextBuffer;
        // The search itself counts as the first read. If 40 bytes are needed, the next read offers
        // 40; should the text need 60 by then, another read follows, until kMaxTextReads is
        // reached.
        for (int reads = 1; record.Length > offered; ++reads)
        {
            if (reads == kMaxTextReads)
            {
                setError(block.status, 0, m_ClassName, m_Name.c_str(), "the text's length keeps changing",
                         VelmoEngineError);
                return Search::NotFound;
            }
            offered = record.Length;
            text.assign(static_cast<size_t>(offered), '\0');
            // assign may have moved the buffer, so the pointer is taken again.
            record.String = &text[0];
            if (!velmo->ValueRetrieveS(m_Handle, block.tuples.data(), &record) &&
                readError(kNoValueAtOrAfter, block.status) != 0)
                return Search::NotFound;
        }
        // Removes the terminator: a Length of 6 gives five characters, and 0 or less gives an
        // empty text instead of a negative size.
        text.resize(static_cast<size_t>(std::max(1, std::min(record.Length, offered)) - 1));
        block.texts.assign(1, text);
        break;
    }
    default:
        block.ints.assign(1, record.Int);
        break;
    }
    return Search::Found;
}

Iterator::Fetch Iterator::fill(IteratorBlock& block, int start)
{
    return m_Type == 37 ? fillStrings(block, start) : fillNumeric(block, start);
}

template <class Take>
Iterator::Fetch Iterator::readNext(IteratorBlock& block, int start, bool texts, const char* step,
                                   int (q7ifc::IVelmo::*read)(int, int*, int*, q7ifc::Value*), Take take)
{
    const size_t dimension = static_cast<size_t>(m_Dimension);
    const size_t wanted = static_cast<size_t>(m_BlockSize);
    size_t filled = static_cast<size_t>(start);
    // A block of one already full with a found value asks nothing more of the engine.
    size_t asked = std::min(kFirstRead, wanted - std::min(filled, wanted));
    std::vector<q7ifc::Value> records;
    std::vector<char> textBuffers;
    while (asked > 0)
    {
        // Rebuilt for each pass, because the engine has overwritten the lengths that tell it how
        // much room there is.
        records.assign(asked, q7ifc::Value());
        if (texts)
        {
            textBuffers.assign(asked * kFirstTextBuffer, '\0');
            for (size_t k = 0; k < asked; ++k)
            {
                records[k].Length = kFirstTextBuffer;
                records[k].String = &textBuffers[k * kFirstTextBuffer];
            }
        }
        // resize keeps the tuples already read. With dimension 2, 1024 values filled and 2048
        // asked for, the list grows to 6144 entries and the engine writes from entry 2048 on.
        block.tuples.resize((filled + asked) * dimension);
        int count = static_cast<int>(asked);
        {
            // Released before take runs, since take may reach refetchText, which locks the engine
            // itself.
            Common::AutoLock engine(m_EngineLock.mutex());
            q7ifc::IVelmo* velmo = usableEngine(step);
            if (!velmo)
                return Fetch::Closed;
            if (!(velmo->*read)(m_Handle, &count, block.tuples.data() + filled * dimension, records.data()))
            {
                readError(kEngineNoNextValue, block.status);
                count = 0;
            }
        }
        // An engine that tells more than it was asked for delivered no more than fits.
        const size_t delivered = static_cast<size_t>(std::max(0, std::min(count, static_cast<int>(asked))));
        block.count = filled + delivered;
        // Cut to size before take, because refetchText points into this list and it must not move
        // during that time.
        block.tuples.resize(block.count * dimension);
        if (take(records, textBuffers, filled, delivered) == Fetch::Closed)
            return Fetch::Closed;
        filled += delivered;
        // Fewer than asked: the end of the values, or a failure the status tells.
        if (delivered < asked)
            break;
        // A block size of 5000 is read in calls for 1024, 2048 and the remaining 1928 values.
        asked = std::min(asked * 2, wanted - filled);
    }
    block.count = filled;
    block.tuples.resize(filled * dimension);
    return Fetch::Done;
}

Iterator::Fetch Iterator::fillNumeric(IteratorBlock& block, int start)
{
    LOG4CXX_TRACE(logger(), m_Name << (m_Type == 35   ? ": nextMultiDouble"
                                       : m_Type == 33 ? ": nextMultiBool"
                                                      : ": nextMultiInt"));
    LOG4CXX_TRACE(logger(), m_Name << ": nextMultiNumeric");
    // Entries below start hold a found value already and stay.
    return readNext(block, start, false, "nextMultiNumeric", &q7ifc::IVelmo::ValueNextMultiN,
                    [this, &block](const std::vector<q7ifc::Value>& records, const std::vector<char>&, size_t first,
                                   size_t delivered) {
                        const size_t filled = first + delivered;
                        switch (m_Type)
                        {
                        case 33:
                            // Growing the list keeps the entries below first, which come from the
                            // search or from earlier passes.
                            block.bools.resize(filled);
                            for (size_t k = 0; k < delivered; ++k)
                                block.bools[first + k] = records[k].Int != 0;
                            break;
                        case 35:
                            block.doubles.resize(filled);
                            for (size_t k = 0; k < delivered; ++k)
                                block.doubles[first + k] = records[k].Double;
                            break;
                        default:
                            block.ints.resize(filled);
                            for (size_t k = 0; k < delivered; ++k)
                                block.ints[first + k] = records[k].Int;
                            break;
                        }
                        return Fetch::Done;
                    });
}

Iterator::Fetch Iterator::fillStrings(IteratorBlock& block, int start)
{
    LOG4CXX_TRACE(logger(), m_Name << ": nextMultiString");
    return readNext(block, start, true, "nextMultiString", &q7ifc::IVelmo::ValueNextMultiS,
                    [this, &block](const std::vector<q7ifc::Value>& records, const std::vector<char>& buffers,
                                   size_t first, size_t delivered) REQUIRES(m_Lock) {
                        block.texts.resize(first + delivered);
                        for (size_t k = 0; k < delivered; ++k)
                        {
                            const int length = records[k].Length;
                            // With 16-byte buffers, 15 characters and the terminator just fit; a
                            // text of 16 characters needs 17 bytes and is read again.
                            if (length > kFirstTextBuffer)
                            {
                                if (refetchText(block, first + k, length) == Fetch::Closed)
                                    return Fetch::Closed;
                            }
                            else
                                block.texts[first + k].assign(&buffers[k * kFirstTextBuffer],
                                                              static_cast<size_t>(std::max(1, length) - 1));
                        }
                        return Fetch::Done;
                    });
}

Iterator::Fetch Iterator::refetchText(IteratorBlock& block, size_t index, int needed)
{
    std::string& text = block.texts[index];
    // Stays valid through the loop, as nothing here resizes the tuples.
    int* tuple = block.tuples.data() + index * static_cast<size_t>(m_Dimension);
    q7ifc::Value record{};
    record.Length = needed;
    int offered = kFirstTextBuffer;
    for (int reads = 1; record.Length > offered; ++reads)
    {
        if (reads == kMaxTextReads)
        {
            setError(block.status, 0, m_ClassName, m_Name.c_str(), "the text's length keeps changing",
                     VelmoEngineError);
            // Unlike search, which drops its hit in this case, this keeps the last text read, cut
            // to the room it was offered.
            break;
        }
        offered = record.Length;
        text.assign(static_cast<size_t>(offered), '\0');
        record.String = &text[0];
        // The engine was unlocked since the previous read, so the text may have changed its length
        // and the iterator may have closed. That is why both are checked on every pass.
        Common::AutoLock engine(m_EngineLock.mutex());
        q7ifc::IVelmo* velmo = usableEngine("nextMultiString");
        if (!velmo)
            return Fetch::Closed;
        if (!velmo->ValueRetrieveS(m_Handle, tuple, &record))
        {
            LOG4CXX_ERROR(logger(), "getVelmo()->ValueRetrieveS(m_Handle, &tuples[k * m_Dimension], &records[k])");
            getLastVelmoError(velmo, m_ClassName, m_Name.c_str(), block.status);
            // What the first read delivered stays, at the length the text needs.
            return Fetch::Done;
        }
    }
    // A Length of 41 with 50 offered keeps 40 characters; 60 with 40 offered, after the last
    // permitted read, keeps 39.
    text.resize(static_cast<size_t>(std::max(1, std::min(record.Length, offered)) - 1));
    return Fetch::Done;
}

void Iterator::send(const IteratorBlock& block) const
{
    if (!m_CallBack)
    {
        LOG4CXX_DEBUG(logger(),
                      m_Name << ": no callback, block " << block.requestNr << "/" << block.seqNr << " dropped");
        return;
    }
    // An error block for a bad size takes the same route with empty lists, which is how its status
    // reaches the client.
    switch (m_Type)
    {
    case 33:
        m_CallBack->onBoolData(block.requestNr, block.seqNr, block.tuples, block.bools, block.status);
        break;
    case 34:
    case 36:
        m_CallBack->onIntData(block.requestNr, block.seqNr, block.tuples, block.ints, block.status);
        break;
    case 35:
        m_CallBack->onDoubleData(block.requestNr, block.seqNr, block.tuples, block.doubles, block.status);
        break;
    case 37:
        m_CallBack->onStringData(block.requestNr, block.seqNr, block.tuples, block.texts, block.status);
        break;
    default:
        break;
    }
}

void Iterator::close()
{
    LOG4CXX_TRACE(logger(), m_Name << ": close");
    // As for data objects: whoever takes the iterator out of the list closes it, and the engine
    // lock spans both, so a data object closing meanwhile finds it either listed or closed.
    Common::AutoLock engine(m_EngineLock.mutex());
    // Whoever removes the iterator from the list closes it, so a second close does nothing. The
    // engine is tested here because internalClose calls it without a null check of its own.
    if (m_Data->removeIterator(this) && sessionEngine())
        internalClose();
}

void Iterator::internalClose()
{
    LOG4CXX_TRACE(logger(), m_Name << ": internalClose");
    if (m_Handle != -2 && !m_Data->getVelmo()->IdentifierHandleDelete(m_Handle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierHandleDelete(m_Handle)");
        RAPI::Status dropped;
        // close has no status to return, so the error ends in a local one.
        getLastVelmoError(m_Data->getVelmo(), m_ClassName, m_Name.c_str(), dropped);
    }
    // Set even if the deletion failed, so the handle is not used again. A fetch waiting for the
    // engine lock then finds -2 and sends nothing.
    m_Handle = -2;
    deactivate();
}

} // namespace q7rapilib
