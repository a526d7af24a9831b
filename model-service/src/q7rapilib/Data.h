// One identifier of the open model (a set, a scalar or a multi-dimensional parameter) as the
// client's remote data object.
#pragma once

#include "q7rapilib/ThreadState.h"

#include "RAPI/Value.h"
#include "RAPI/rapiSkel.h"

#include "Common/Lock.h"
#include "Common/SmartPtr.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace q7ifc {
class IVelmo;
union Value;
} // namespace q7ifc

namespace q7rapilib {

class Flusher;
class Iterator;
class Session;

// Holds one engine identifier handle and calls the engine only under the session's engine lock.
// Counted (created with count 0; its creator wraps it at once and activates it in the session's
// core). Remote calls arrive on dispatcher threads, several at a time, also for one object.
//
// Closing happens once: whoever takes the object out of its owner list (the session's data table,
// a parent's views, for an iterator this object's iterators) closes it, holding the engine lock
// across both. Closing a data object closes its views and iterators first. Lock order: engine
// lock, then the session's data lock, then the views lock or the iterators lock.
//
// A view is a data object over the same identifier narrowed by a filter, with its own engine
// handle; it is listed by its parent (not by the session) and holds its parent alive.
//
// The identifier's default value is read from the engine once, on first need, and kept for the
// life of the object (m_Default, under the engine lock).
//
// Value writes are queued on the session's write queue; set insertions and deletions run at once.
class Data : public virtual RAPI::DataSkeleton
{
public:
    // parent is null for a data object of the session. Calls no engine.
    Data(const char* name, Data* parent, int handle, int dimension, int dataVersion, int type, ThreadState& engineLock,
         Session* session);
    ~Data() noexcept override;

    const char* getName() const;
    // -2 once closed.
    int getHandle() const;
    int getType() const;
    int getDataVersion() const;
    int getDimension() const;
    bool isReadOnly() const;
    // Upper bound of the block size of iterators opened on this object; at least 1.
    int getIteratorBlockSize() const;
    // Replaces that bound for iterators opened from now on.
    void setIteratorBlockSize(int blockSize);
    // The session's engine lock, shared by the session's objects.
    ThreadState& getEngineLock() const;
    // A view's log name: the identifier name, "_" and index. REQUIRES: before the view is shared.
    void setViewIndex(int index);
    // The name in log lines: the identifier name, for a view with its index.
    const std::string& getLogName() const;
    // A view's filter as the engine took it, one entry per index of the identifier (empty for a
    // data object that is not a view).
    const std::vector<int>& getCallDomains() const;
    const std::vector<int>& getSlices() const;
    // The client's callback as it is now (a counted copy); null before initData or initSetData.
    Common::SmartPtr<RAPI::IDataCallBack> getCallBack() const;
    // The session's engine, null once closed.
    // The data object's engine lock is its session's, which the analysis cannot tie to the
    // session's own name for it: the body is exempt, its callers are checked.
    q7ifc::IVelmo* getVelmo() const REQUIRES(m_EngineLock.mutex()) NO_THREAD_SAFETY_ANALYSIS;

    // Keeps the callback and answers the shape: dimension, the root set and declared domain of
    // each index, the read-only flag.
    RAPI::DataInfo initData(RAPI::IDataCallBack* idCallBack, RAPI::Status& status) override;
    RAPI::SetDataInfo initSetData(RAPI::IDataCallBack* idCallBack, RAPI::Status& status) override;
    // -1 when no count could be read.
    int getCardinality(RAPI::Status& status) override;
    void empty(RAPI::Status& status) override;
    // The range set's name; 16 NUL characters when there is none to tell.
    std::string getRange(RAPI::Status& status) override;
    void close() override;

    void initScalar(RAPI::Valuerecord& defvalue, RAPI::Valuerecord& val, bool& readOnly, RAPI::Status& status) override;
    // An iterator over this object's values (for a view: the view's), on an engine handle of its
    // own. blocksize is lowered to getIteratorBlockSize() when above it, never raised; dataversion
    // is the identifier's. Null with the reason in the status on refusal; null with the status
    // untouched without an engine. The iterator is activated and listed here.
    RAPI::IIterator* openIterator(RAPI::IIteratorCallBack* iteratorCallBack, int& blocksize, int& dataversion,
                                  RAPI::Status& status) override;
    // As openIterator, over this object's identifier narrowed by filter (see unPackFilter); the
    // iterator's dimension is the one left after slicing.
    RAPI::IIterator* openFilteredIterator(RAPI::IIteratorCallBack* iteratorCallBack, RAPI::Filter const& filter,
                                          int& blocksize, int& dataversion, RAPI::Status& status) override;
    // Sends a set's elements in blocks of MaxTransmitSize / 4 numbers, each read under the engine
    // lock and sent without it; a transfer of this object at a time. A close of the object or the
    // session meanwhile ends it within a block, without a reply.
    void getSetData(int const& requestNr) override;
    bool find(std::vector<int> const& tuple, RAPI::Valuerecord& val, RAPI::Status& status) override;
    void setScalarValue(RAPI::Valuerecord const& val, RAPI::Status& status) override;
    void flushDoubles(int const& requestNr, std::vector<int> const& tuples, std::vector<double> const& values) override;
    void flushInts(int const& requestNr, std::vector<int> const& tuples, std::vector<int> const& values) override;
    void flushBools(int const& requestNr, std::vector<int> const& tuples, std::vector<bool> const& values) override;
    void flushStrings(int const& requestNr, std::vector<int> const& tuples,
                      std::vector<std::string> const& values) override;
    void flushInserts(int const& requestNr, std::vector<int> const& elements, bool const& clearFirst) override;
    void flushDeletes(int const& requestNr, std::vector<int> const& elements) override;
    // A view of this object's identifier narrowed by filter, activated and listed here. Null with
    // the reason in the status on refusal; null with the status untouched without an engine.
    RAPI::IData* openDataView(RAPI::Filter const& filter, RAPI::IDataCallBack* idCallBack,
                              RAPI::Status& status) override;
    // Decodes filter against this object's dimension into one call domain handle (0: none) and
    // one slice (0: not sliced) per index. False with a code 8 message for a filter whose lists are
    // not the dimension long, a slice of 0, a domain that the session holds no data object of, or
    // any filter on a view with slices (whose indices no longer match the identifier's). Takes
    // the session's data lock: REQUIRES the engine lock is not held.
    bool unPackFilter(const RAPI::Filter& filter, std::vector<int>& domains, std::vector<int>& slices,
                      RAPI::Status& status) EXCLUDES(m_EngineLock.mutex());

    // The compact value form on the wire for the value arguments of these three.
    void initScalarInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out) override;
    void setScalarValueInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out) override;
    void findInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out) override;

    // Fills record with the identifier's default (read once from the engine, then cached). On a
    // failure record keeps its members and the status tells why. REQUIRES: the engine lock, the
    // engine present.
    virtual void getDefault(RAPI::Status& status, RAPI::Valuerecord& record) REQUIRES(m_EngineLock.mutex());

    // True once when the engine's data version grew since the last look (the new one is kept).
    // REQUIRES: the engine lock is held and the engine is present.
    // The session and parent objects call this and internalClose under their engine lock, which
    // the analysis cannot tie to this object's reference to that lock.
    bool isChanged(RAPI::Status& status) NO_THREAD_SAFETY_ANALYSIS;
    // Closes the views, deletes the engine handle and deactivates the object. The caller has taken
    // the object out of its owner list. REQUIRES: the engine lock is held and the engine present.
    void internalClose() NO_THREAD_SAFETY_ANALYSIS;
    // Takes view out of the views; false when it was not there. Takes only the views lock.
    bool removeView(Data* view);
    // Takes iterator out of the iterators; false when it was not there. Takes only the iterators
    // lock.
    bool removeIterator(Iterator* iterator);

private:
    // Fill m_Default once; false (status set) when the engine refuses. REQUIRES: the engine lock.
    bool setNumDefault(int typeCode, RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    bool setStringDefault(RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    // Read the value at tuple (null for a scalar) into val (whose type selects the member) or
    // text; true when it differs from the default. False with the status set when the engine
    // refuses. REQUIRES: the engine lock, the engine present.
    bool findNum(int* tuple, RAPI::Valuerecord& val, RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    bool findString(int* tuple, std::string& text, RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    // Reads a scalar of a kind with values (by the mapping of kinds to value codes) into val and
    // tells whether it differs from the default; false without a read for other kinds.
    bool readScalar(RAPI::Valuerecord& val, RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    // Entries an engine call that writes one domain set per index may write for this object's
    // handle: its largest dimension, at least 1. REQUIRES: the engine lock, the engine present.
    size_t domainRoom(q7ifc::IVelmo* velmo) const REQUIRES(m_EngineLock.mutex());
    // flushComplete to the client's callback; without one a WARN. REQUIRES: no engine lock held.
    void confirm(int requestNr, const RAPI::Status& status) EXCLUDES(m_EngineLock.mutex());
    // The start of a transfer of a set's elements: its count into card, the read position reset.
    // False when the engine is gone (nothing is to be sent); a refusal or failure is in status.
    // REQUIRES: the engine lock and m_SetReadLock.
    bool beginSetRead(int& card, RAPI::Status& status) REQUIRES(m_EngineLock.mutex(), m_SetReadLock);
    // The next block of at most asked element numbers into elements, read in pieces through values;
    // false with the failure in status (remaining, the elements still expected, goes into its
    // text). REQUIRES: the engine lock and m_SetReadLock, velmo the present engine.
    bool readSetBlock(q7ifc::IVelmo& velmo, int asked, int remaining, std::vector<int>& elements,
                      std::vector<q7ifc::Value>& values, RAPI::Status& status)
        REQUIRES(m_EngineLock.mutex(), m_SetReadLock);
    // One block to the client's callback; without one the block is dropped with a WARN.
    void sendData(int requestNr, int offset, const std::vector<int>& elements, const RAPI::Status& status);
    void closeViews();
    void closeIterators();
    // The second half of opening an iterator: resets the fresh handle, reads the data version,
    // cleans the identifier up unless it is read-only, then creates, activates and lists the
    // iterator. A failure deletes the handle. REQUIRES: the engine lock, the engine present.
    RAPI::IIterator* openIterator(int handle, int dimension, RAPI::IIteratorCallBack* iteratorCallBack, int& blocksize,
                                  int& dataversion, RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    // A new handle on the identifier narrowed by domains and slices (null for both: the whole
    // identifier), and, when sliced is given, the dimension left after slicing. False with the
    // engine's error, a handle made already then deleted. REQUIRES: the engine lock, the engine
    // present.
    bool createHandle(int* domains, int* slices, const char* createCallText, int& handle, int* sliced,
                      RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    // Decodes filter (before the engine lock), then under the engine lock makes a handle narrowed
    // by it and answers use(handle, sliced dimension, domains, slices). Null with the reason in
    // the status when a step refuses; null with the status untouched without an engine.
    template <class Result, class Use>
    Result* withFilteredHandle(const RAPI::Filter& filter, const char* createCallText, RAPI::Status& status, Use use);
    // A view on handle with the decoded filter, activated and listed here. REQUIRES: the engine
    // lock.
    RAPI::IData* createView(int handle, int sliced, const std::vector<int>& domains, const std::vector<int>& slices,
                            RAPI::IDataCallBack* idCallBack) REQUIRES(m_EngineLock.mutex());
    // Deletes a handle made for a view or an iterator that could not be finished, reporting the
    // engine's error after callText. REQUIRES: the engine lock, the engine present.
    void dropHandle(int handle, const char* callText, RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    // Code 8 for a request on a data object that was closed. REQUIRES: the engine lock.
    bool refuseWhenClosed(RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    // Queues a value write; a write whose tuples do not fit its values, or one without a queue
    // to take it, is confirmed at once with code 8 and never reaches the engine.
    void queueFlush(std::unique_ptr<Flusher> flusher);
    // Runs a set insertion or deletion on the calling thread and confirms it.
    template <class Change>
    void changeSet(int requestNr, const char* callText, Change change, RAPI::Status& status);

    Common::SmartPtr<Session> m_Session;
    mutable Common::LockImpl m_CallBackLock;
    Common::SmartPtr<RAPI::IDataCallBack> m_CallBack GUARDED_BY(m_CallBackLock);
    Common::SmartPtr<Data> m_Parent;
    Common::LockImpl m_ViewsLock;
    std::vector<Common::SmartPtr<Data>> m_Views GUARDED_BY(m_ViewsLock);
    // The index of the next view; never lowered, so no index is given twice.
    int m_ViewCount GUARDED_BY(m_ViewsLock);
    // Held across a whole transfer of the set's elements, which moves the handle's read position;
    // taken before the engine lock.
    Common::LockImpl m_SetReadLock;
    Common::LockImpl m_IteratorsLock;
    std::vector<Common::SmartPtr<Iterator>> m_Iterators GUARDED_BY(m_IteratorsLock);
    // A view's filter, fixed before the view is shared.
    std::vector<int> m_CallDomains;
    std::vector<int> m_Slices;
    // Written under the engine lock; read under it by the session's other objects too, whose
    // reference to that lock the analysis cannot tie to this one.
    int m_Handle;
    int m_DataVersion;
    ThreadState& m_EngineLock;
    const std::string m_Name;
    // Fixed before the object is shared.
    std::string m_LogName;
    const int m_Dimension;
    const int m_Type;
    // Written by initData under the engine lock.
    bool m_ReadOnly;
    std::atomic<int> m_IteratorBlockSize;
    // Type 0 until the first successful reading, then final.
    RAPI::Value m_Default GUARDED_BY(m_EngineLock.mutex());
};

} // namespace q7rapilib
