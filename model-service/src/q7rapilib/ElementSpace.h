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
// per-request state is local to the call, but for the handle's read position (m_ReadLock) and
// the name list kept from one request to the next (m_NamesLock). The engine lock is taken around
// each engine call or a short run of label reads, and never held while replying.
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

    // Sends the labels of the set's elements, with the numbers just below each, as a table from 0
    // to the largest element number, in blocks of at most MaxTransmitSize / 8 names (at least 1);
    // numbers without an element get "", and runs of such numbers far from any element are not
    // sent at all, so work and memory follow the set's elements. A failure ends with one reply of
    // no names and the error.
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
    // The label of element number element into label ("" when there is none); false with the
    // failure in status. REQUIRES: the engine lock is held and velmo is the usable engine.
    bool fetchLabel(q7ifc::IVelmo& velmo, int element, std::string& label, RAPI::Status& status);
    // The engine when it may be called: present and this object open. REQUIRES: the engine lock.
    q7ifc::IVelmo* usableEngine() const REQUIRES(m_EngineLock.mutex());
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
    // The name list of the last getLabels, kept for the next; used by one request at a time, the
    // one that holds m_NamesLock (taken only by trying, so no request waits for another).
    Common::LockImpl m_NamesLock;
    std::vector<std::string> m_Names;
};

} // namespace q7rapilib
