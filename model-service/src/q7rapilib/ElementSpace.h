// The labels of one set, sent to the client as a table indexed by element number, and the adding
// of new labels.
#pragma once

#include "q7rapilib/ThreadState.h"

#include "RAPI/rapiSkel.h"

#include "Common/Lock.h"
#include "Common/SmartPtr.h"

#include <string>
#include <vector>

namespace q7ifc {
class IVelmo;
}

namespace q7rapilib {

class Session;

// Counted; activated in the session's core and listed by the session, which closes it with
// closeAllData or the project. Remote requests run on dispatcher threads, several at a time: all
// per-request state is local to the call, but for the handle's read position (m_ReadLock). The
// engine lock is taken around each engine call or a short run of label reads, and never held while
// replying.
//
// Once closed (handle -2) or once the session's engine is gone, no engine is called: getLabels
// then sends nothing and sendNewLabels answers flags 1 with a code 8 message.
class ElementSpace : public virtual RAPI::ElementSpaceSkeleton
{
public:
    // Calls no engine; session and callback may be null.
    ElementSpace(const char* name, int handle, int dataVersion, ThreadState& engineLock, Session* session,
                 RAPI::IElementSpaceCallBack* callback);
    ~ElementSpace() noexcept override;

    const char* getName() const;
    // -2 once closed.
    int getHandle() const;

    // Sends the set's labels as one table indexed by element number, from 0 to the largest element
    // number: every entry once, in order, "" where there is no element, in blocks cut where the
    // next name would take the block's packet past MaxTransmitSize (a name that alone passes it goes
    // in a block of its own; an in-process callback gets blocks of MaxTransmitSize / 8 names, at
    // least 1). Engine calls follow the set's elements, memory one block (its labels and its
    // packet); the time follows the table, paced by the client's reading. A failure ends with one
    // reply of no names and the error; a closed session or element space, or the requesting
    // client's connection gone, ends the request within a block, without a reply.
    void getLabels(int const& requestNr) override;
    // Looks up each label, adding it when missing, and sends their element numbers in one reply.
    void sendNewLabels(int const& requestNr, std::vector<std::string> const& labels) override;

    // True once when the set's data version grew since the last look.
    // REQUIRES: the engine lock is held and the engine is present.
    // The session calls this and internalClose under its engine lock, which the analysis cannot tie
    // to this object's reference to that lock.
    bool isChanged(RAPI::Status& status) NO_THREAD_SAFETY_ANALYSIS;
    // Deletes the engine handle and deactivates the object.
    // REQUIRES: the engine lock is held and the engine is present.
    void internalClose(RAPI::Status& status) NO_THREAD_SAFETY_ANALYSIS;

private:
    // The set's element numbers that a table can index (0 to INT_MAX - 1), sorted, read in blocks
    // through the handle's position under m_ReadLock. false when the engine is gone (nothing is to
    // be sent); a failure is in status.
    bool readElements(std::vector<int>& elements, RAPI::Status& status);
    // Appends the label of element number element to text (nothing when there is none); false with
    // the failure in status and text as it was. REQUIRES: the engine lock is held and velmo is the
    // usable engine.
    bool fetchLabel(q7ifc::IVelmo& velmo, int element, std::string& text, RAPI::Status& status)
        REQUIRES(m_EngineLock.mutex());
    class LabelBlocks;
    // Reads the labels of the count elements from first into blocks, in order, under one hold of the
    // engine lock: fetched of them, all unless a failure (then in status) or until blocks has read
    // enough (LabelBlocks::readEnough). false when the engine is gone.
    bool fetchLabels(std::vector<int>::const_iterator first, size_t count, LabelBlocks& blocks, size_t& fetched,
                     RAPI::Status& status);
    // The engine when it may be called: present and this object open. The element space's engine
    // lock is its session's, which the analysis cannot tie to the session's own name for it: the
    // body is exempt, its callers are checked.
    q7ifc::IVelmo* usableEngine() const REQUIRES(m_EngineLock.mutex()) NO_THREAD_SAFETY_ANALYSIS;
    void replyNoNames(int requestNr, const RAPI::Status& status);

    const Common::SmartPtr<RAPI::IElementSpaceCallBack> m_CallBack;
    // Written under the engine lock.
    int m_DataVersion;
    int m_Handle;
    const std::string m_Name;
    const Common::SmartPtr<Session> m_Session;
    ThreadState& m_EngineLock;
    // Held across a whole read of the element numbers, which moves the handle's read position;
    // taken before the engine lock.
    Common::LockImpl m_ReadLock;
};

} // namespace q7rapilib
