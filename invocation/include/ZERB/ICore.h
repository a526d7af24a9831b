// The invocation core: the one object through which a program uses the invocation library.
#pragma once

#include "Common/IRefCnt.h"
#include "ZERB/IdTypes.h"
#include "zerb_export.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZERB {

class IChildProcessFactory;
class IConfig;
class IConnection;
class IConnectionObserver;
class IConnectionService;
class IHeartbeatMonitor;
class IHeartbeatMonitorCallback;
class IObject;
class IObjectRegister;
class IObjectRegistrar;
class IProcessManager;
class IRecord;
class IRemoteObject;
class IResourceResolver;
class ISkeletonObject;
class ISlaveProcess;
class IVersion;

// Counted. The facade of one core; its components keep counted references to it. The slot order
// is part of the library's binary interface: operations are added at the end only.
//
// Objects returned as new (uri2object, getRemoteObjectRegister, createRemoteObject) carry a count
// of 0 for the caller to take; the other pointers are borrowed from the core. Every operation may
// run on any thread.
// What a core's connections that completed their handshake (in either direction) amount to: how
// many there have been since the core started, and how many are open now. A peer that connected
// and left without a handshake counts in neither.
struct ConnectionCounts
{
    std::uint64_t established = 0;
    std::size_t open = 0;
};

class ICore : public virtual Common::IRefCnt
{
public:
    // Stops the core's threads, connections and listen services; flush lets each connection first
    // write what is queued (up to one second). Afterwards every operation fails.
    virtual void shutdown(bool flush) = 0;
    // A new remote reference for the object id in the URI's query, over a connection to the URI.
    virtual IRemoteObject* uri2object(char const* szURI, char const* options) = 0;
    virtual void activate(ISkeletonObject* hostedObj, char const* file, int line) = 0;
    virtual void deactivate(ISkeletonObject* hostedObj) = 0;
    virtual IConnectionService* startListenService(char const* szBindURI, char const* options) = 0;
    virtual IConnectionService* getListenService(const char* szBindURI) const = 0;
    virtual void stopListenServices() = 0;
    virtual IObjectRegister* getRemoteObjectRegister(char const* szURI, char const* options) = 0;
    virtual IObjectRegistrar* getObjectRegistrar() = 0;
    virtual IHeartbeatMonitor* addHeartbeatMonitor(IObject* object, IRemoteObject* remote,
                                                   IHeartbeatMonitorCallback* callback, void* extra) = 0;
    virtual void storeRecord(IRecord const* record, std::vector<unsigned char>& bytes, char const* packetProtocol) = 0;
    virtual void loadRecord(IRecord* record, std::vector<unsigned char> const& bytes, char const* packetProtocol) = 0;
    // The core's configuration; lives as long as the core.
    virtual const IConfig* getConfig() const = 0;
    virtual void registerAtGateway() = 0;
    // The core's process manager (IProcessManager.h), borrowed: valid until shutdown.
    virtual IProcessManager* getProcessManager() const = 0;
    // The core's child process factory (IChildProcessFactory.h), borrowed: valid until shutdown.
    virtual IChildProcessFactory* getChildProcessFactory() const = 0;
    // Runs this program as the slave of the master named by "KVR_MASTER_URI", "KVR_MASTER_NAME"
    // and "KVR_PROCID" in its environment, on the calling thread: registers with the master,
    // watches it with heartbeats and returns when the master says "terminate" (0) or stops
    // answering (-2). Also 0 when the master's object store publishes no master under that name,
    // -3 when another step fails (the master cannot be reached, the environment is missing, the
    // core was shut down), -4 when the master refuses the registration. slave is told when to
    // activate and withdraw its services (ISlaveProcess.h); a null one raises InvalidUseException.
    virtual int run(ISlaveProcess* slave) = 0;
    // A new remote reference to the object with this id in the peer of connection (count 0); null
    // for the id 0. Generated code calls it for every object reference it reads from a packet.
    virtual IRemoteObject* createRemoteObject(IConnection* connection, LocalObjectId_t const& id) = 0;
    // The counts of the core's connections; zeros after shutdown. Never throws.
    virtual ConnectionCounts getConnectionCounts() const = 0;
    // Sets the one watcher told of each connection that is opened or closed (IConnectionObserver.h),
    // replacing any earlier one; null removes it. The core holds a reference until it is replaced
    // or the core shuts down; a report already under way may still reach the one replaced.
    virtual void setConnectionObserver(IConnectionObserver* observer) = 0;
    ~ICore() override {}

    // A new configuration holding every default, count 0; never null. Each call makes a new,
    // independent object.
    static ZERB_EXPORT IConfig* standardConfig();
    // Builds and starts a core. A null resolver accepts only the empty resource. config must not
    // be null and must allow at least one dispatcher thread and positive buffer sizes
    // (InvalidUseException otherwise); the core keeps a reference to it. A step that fails stops
    // what was started and its exception leaves. The caller wraps the result in a SmartPtr and
    // calls shutdown when done; its components keep the core alive until then.
    static ZERB_EXPORT ICore* createInstance(IResourceResolver* resolver, IConfig* config);
    // A new description of the library's version, count 0.
    static ZERB_EXPORT IVersion* version();
};

} // namespace ZERB
