// The server side of one client session: the engine, the project and closing them again.
#pragma once

#include "q7rapilib/ThreadState.h"

#include "q7ifc/VelmoDSO.h"

#include "RAPI/rapiSkel.h"

#include "Common/Lock.h"
#include "Common/SmartPtr.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZERB {
class ICore;
class IHeartbeatMonitor;
class ISkeletonObject;
} // namespace ZERB

namespace q7ifc {
class IVelmo;
}

namespace q7rapilib {

class Data;
class FlushQueue;
class Flusher;
class ElementSpace;
class Procedure;
class Server;
class UnitBaseTest;

// Loads the engine plug-in, opens the client's project in the engine and closes both again: on the
// calling thread, or within a close time-out after which the whole process kills itself.
//
// Counted; activated in its core by whoever creates it. Remote operations arrive on the core's
// dispatcher threads; terminate on the model host's main thread (or a dispatcher thread in slave
// mode).
//
// Keeps a directory of the objects it handed out: data objects by name, element spaces and
// procedures in creation order. Each is closed once: by whoever takes it out of the directory.
//
// Locks, in this order: the state lock (whether the session is closed, loading the engine, the
// close as a whole), then the engine lock (every engine call, the engine pointer), then the data
// lock (data table, element spaces) or the procedure lock (procedure list). A procedure's own lock
// comes before the engine lock. None is held while the session calls into its server, whose lock
// may be held by a thread that terminates this session.
class Session : public virtual RAPI::SessionSkeleton
{
public:
    // For the server: takes a reference on callback and, when it is the stub of a client's
    // callback object, watches it with heartbeats reported to server (the session as the extra
    // argument). server must be active in its core and outlive the session's close.
    Session(Server* server, RAPI::ISessionCallback* callback, int closeTimeout);
    // For the self-tests: no server, callback or heartbeats, close time-out -1; the session
    // activates itself in core.
    explicit Session(ZERB::ICore* core);
    // Unloads the engine plug-in if it is still loaded. Neither closes the project nor cancels the
    // heartbeats: close does both.
    ~Session() noexcept override;

    // Loads the plug-in (once) and opens projectName in its engine. Refuses, with code 8 and no
    // engine call, a name holding '"' or a control character and a MaxTransmitSize below 4.
    void openProject(char const* projectName, RAPI::SessionOptions const& options, RAPI::Status& status) override;
    // The self-test entry: opens the project in engine (borrowed; it must outlive the session's
    // use of it) without loading the plug-in.
    void openProject(q7ifc::IVelmo* engine, RAPI::SessionOptions const& options, RAPI::Status& status);

    // Without an engine these three answer null and leave the status untouched. The returned
    // object is activated in the session's core and held by the directory.
    //
    // A data object for the identifier Name whose kind fits the expected type (1 any, 8 any set,
    // 16 any scalar, 32 any multi-dimensional identifier, or the kind itself); Name and type are
    // replaced by the engine's name and the actual kind. A newer object of a name displaces an
    // older one from lookups by name; both stay open until closed.
    RAPI::IData* getData(std::string& Name, int& type, RAPI::Status& status) override;
    RAPI::IProcedure* getProcedure(std::string& Name, RAPI::Status& status) override;
    // A new element space on each call; esCallBack may be null.
    RAPI::IElementSpace* getElementSpace(char const* elementSpaceName, RAPI::IElementSpaceCallBack* esCallBack,
                                         RAPI::Status& status) override;
    // Appends the open data objects (by name, in name order) and element spaces whose engine data
    // version grew since they were opened or last reported: each change is reported once.
    void getChanged(std::vector<RAPI::DataChange>& ChangedData, std::vector<std::string>& ChangedElementSpaces,
                    RAPI::Status& status) override;
    // Closes every data object and element space; the status flags are not reset.
    void closeAllData(RAPI::Status& status) override;

    // For procedure arguments: a data object for an engine handle, which it owns from then on (a
    // failure deletes the handle). REQUIRES: the engine lock is held and the engine is present.
    // Procedures call it under the engine lock they reach through their own reference, which the
    // analysis cannot tie to this one.
    Common::SmartPtr<Data> createData(int handle, RAPI::Status& status) NO_THREAD_SAFETY_ANALYSIS;
    // The engine's name of handle. REQUIRES: the engine lock. Data objects call it under the engine
    // lock they reach through their own reference, which the analysis cannot tie to this one.
    bool getNameAttribute(RAPI::Status& status, int handle, std::string& name) NO_THREAD_SAFETY_ANALYSIS;
    // The handle of the open data object named name; code 8 with the name when there is none.
    bool getStoredDataHandle(const std::string& name, int& handle, RAPI::Status& status);
    // Takes data out of the directory; false when it was not there (closed already).
    bool removeData(Data* data);
    // Takes procedure out of the directory and, when it was there, deletes its engine handle.
    // REQUIRES: the engine lock is not held.
    void closeProcedure(Procedure* procedure) EXCLUDES(m_EngineLock.mutex());
    // Install and remove the engine's interrupt callback around a run; the engine's result.
    // REQUIRES: the engine lock is held and the engine is present. Procedures call them under the
    // engine lock they reach through their own reference, which the analysis cannot tie to this one.
    int registerInterruptHandler() NO_THREAD_SAFETY_ANALYSIS;
    int unregisterInterruptHandler() NO_THREAD_SAFETY_ANALYSIS;
    // The engine's interrupt poll: asks the active procedure; 1 (stop) when there is none.
    static int interruptCallback(int argument);

    // Closes the project and unloads the engine, then stops watching the client and tells the
    // server. The first call does the work; later ones, also while the first still runs, wait for
    // it and change nothing. With a close time-out other than -1 a missed deadline answers code 8
    // and kills the process 2000 ms later.
    void close(RAPI::Status& status) override;
    // The server's end of the session: detaches from the server (which may hold its own lock
    // while calling), then closes.
    void terminate();
    // Ends the process with SIGKILL; does not return.
    [[noreturn]] void kill();
    // Self-test hook: closes the project without unloading the plug-in; harmless when none is open.
    void closeProject();
    // Closes the project and unloads the plug-in. std::runtime_error "interface not loaded" when
    // the engine came through the self-test entry. Takes the engine lock: REQUIRES it is not held.
    void uninitVelmo(RAPI::Status& status);

    // Queues a value write on the session's write queue and takes it; false, leaving it with the
    // caller, when there is no queue (no project opened, or closed). Any thread holding none of the
    // session's locks: it may wait for room in the queue, until a stop sends it away.
    bool addFlush(std::unique_ptr<Flusher>& flusher);

    // The engine in use, null before the project opened and after close.
    q7ifc::IVelmo* getVelmo() const REQUIRES(m_EngineLock.mutex());
    int getMaxTransmitSize() const;
    ThreadState& getEngineLock();
    // Activates object, unnamed, in the session's core, so that it can be handed to the client.
    void activateHere(ZERB::ISkeletonObject* object);

    // Replaces the skeleton's reading of "openProject" so that a project name holding a NUL is
    // seen whole rather than cut at the NUL.
    void openProjectInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out) override;

private:
    friend class UnitBaseTest;

    void openNamedProject(const std::string& projectName, RAPI::SessionOptions const& options, RAPI::Status& status);
    // Code 8 and true for a MaxTransmitSize below 4; else false and accepted is the size an open
    // that succeeds takes (lowered to 16 MiB, with an INFO line).
    bool refuseMaxTransmitSize(int maxTransmitSize, const char* objectName, int& accepted, RAPI::Status& status);
    // Closes the engine as the close time-out says; false when the deadline passed (the process
    // is then being killed).
    bool closeEngine(RAPI::Status& status);
    // Tells the server once that the session has closed.
    void detachFromServer();
    // The active procedure when it is one of this session's.
    Common::SmartPtr<Procedure> activeProcedure() const;
    // Stops the session's active procedure, if any. REQUIRES: the engine lock is not held.
    void stopActiveProcedure(const char* doing) EXCLUDES(m_EngineLock.mutex());
    // Close every data object and element space, and every procedure, of the directory.
    // REQUIRES: the engine lock is held and the engine is present.
    void closeDataChildren(RAPI::Status& status) REQUIRES(m_EngineLock.mutex());
    void closeProcedures(RAPI::Status& status);
    // Ask the listed objects whether their data version grew. REQUIRES: the engine present.
    void getChangedData(std::vector<RAPI::DataChange>& changedData, RAPI::Status& status)
        REQUIRES(m_EngineLock.mutex());
    void getChangedElementSpaces(std::vector<std::string>& changedElementSpaces, RAPI::Status& status)
        REQUIRES(m_EngineLock.mutex());
    // A handle on the identifier name; false with the engine's error. REQUIRES: the engine lock,
    // the engine present.
    bool createIdentifierHandle(const std::string& name, const char* callText, int& handle, RAPI::Status& status)
        REQUIRES(m_EngineLock.mutex());
    // The handle's data version; false with the engine's error, the handle then deleted.
    // REQUIRES: the engine lock, the engine present.
    bool readDataVersion(int handle, const char* callText, int& version, RAPI::Status& status)
        REQUIRES(m_EngineLock.mutex());
    // Stores data under its name, displacing an older one. REQUIRES: the data lock is not held.
    void storeData(const Common::SmartPtr<Data>& data) EXCLUDES(m_DataLock);
    // Creates and starts the write queue unless there is one or the session is closed. REQUIRES:
    // the state lock.
    void startFlushQueue() REQUIRES(m_StateLock);
    // Stops and drops the write queue: the write in progress is confirmed, the others dropped.
    // Its confirmation may wait for room on the client's connection up to the invocation time-out,
    // so no lock another request needs may be held: neither the engine lock (the write in
    // progress needs it) nor the state lock.
    void stopFlushQueue() EXCLUDES(m_EngineLock.mutex(), m_StateLock);

    q7ifc::IVelmo* m_Velmo GUARDED_BY(m_EngineLock.mutex());
    q7ifc::VelmoDSO m_Adapter;
    std::atomic<Server*> m_Server;
    // Released by close while a procedure's close may read it.
    Common::LockImpl m_CallBackLock;
    Common::SmartPtr<RAPI::ISessionCallback> m_CallBack GUARDED_BY(m_CallBackLock);
    Common::SmartPtr<ZERB::IHeartbeatMonitor> m_HeartbeatMonitor;
    bool m_Closed GUARDED_BY(m_StateLock);
    int m_ProjectHandle;
    // Read by the session's objects without a lock.
    std::atomic<int> m_MaxTransmitSize;
    const int m_CloseTimeout;
    // Held by close alone, through all of it, so that a second close waits for the first. Taken
    // before the state lock.
    Common::LockImpl m_CloseLock;
    Common::LockImpl m_StateLock;
    ThreadState m_EngineLock;
    // The project name, in status messages. Written under both locks, read under either.
    std::string m_ObjectName;
    Common::LockImpl m_DataLock;
    // The newest data object of each name, the one lookups by name find.
    std::map<std::string, Common::SmartPtr<Data>> m_DataTable GUARDED_BY(m_DataLock);
    // Older objects of a name that a newer one displaced: still open, still closed once.
    std::vector<Common::SmartPtr<Data>> m_DisplacedData GUARDED_BY(m_DataLock);
    std::vector<Common::SmartPtr<ElementSpace>> m_ElementSpaces GUARDED_BY(m_DataLock);
    Common::LockImpl m_ProcedureLock;
    std::vector<Common::SmartPtr<Procedure>> m_Procedures GUARDED_BY(m_ProcedureLock);
    // Guards only the pointer. A writer takes a reference under it and waits for room outside it,
    // so a stop is never held up by a waiting writer and the queue outlives every one of them.
    Common::LockImpl m_FlushQueueLock;
    std::shared_ptr<FlushQueue> m_FlushQueue GUARDED_BY(m_FlushQueueLock);
};

} // namespace q7rapilib
