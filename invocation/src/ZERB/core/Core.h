// The invocation core: the facade over one core's components.
#pragma once

#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/ICore.h"

#include <memory>

namespace ZERB {

class ChildProcessFactory;
class ConnectionStore;
class DispatcherPool;
class HeartbeatMonitorThread;
class IPacketExtractor;
class IPacketInserter;
class IPacketProtocol;
class IResourceResolver;
class LocalObjectStore;
class ObjectRegistry;
class ProcessManager;
class RemoteObjectStoreManager;

// Counted. Made by ICore::createInstance, which holds it while start builds it. Its components hold
// counted references to it; shutdown breaks those cycles, so a core that is never shut down is
// never freed.
//
// Any thread may call it, but shutdown waits for the core's own threads and so runs on a thread of
// the program. The core lock guards only the bundle pointer and is held only while an operation
// copies the bundle, never while a component works.
class Core : public ICore
{
public:
    // The components, each held by a counted reference. Copies take every reference first.
    struct Impl
    {
        Impl();
        Impl(const Impl& other);
        Impl& operator=(const Impl& other);
        // Drops the references in reverse order of declaration.
        ~Impl();
        void clear();

        Common::SmartPtr<DispatcherPool> dispatcherPool;
        Common::SmartPtr<ObjectRegistry> objectRegistry;
        Common::SmartPtr<ConnectionStore> connectionStore;
        Common::SmartPtr<LocalObjectStore> localObjectStore;
        Common::SmartPtr<RemoteObjectStoreManager> remoteObjectStoreManager;
        Common::SmartPtr<IPacketProtocol> jsonProtocol;
        Common::SmartPtr<IPacketProtocol> binaryProtocol;
        Common::SmartPtr<HeartbeatMonitorThread> heartbeatThread;
        Common::SmartPtr<IConfig> config;
        Common::SmartPtr<ProcessManager> processManager;
        Common::SmartPtr<ChildProcessFactory> childProcessFactory;
    };

    // An empty bundle, count 0; nothing runs until start.
    Core();
    ~Core() override;

    // Builds and starts every component; a step that fails stops what was started and its
    // exception leaves. Called once, by a holder of a counted reference: the components take theirs
    // while they are built and a failed step drops them again. resolver and config must not be
    // null.
    void start(IResourceResolver* resolver, IConfig* config);

    void shutdown(bool flush) override;
    IRemoteObject* uri2object(char const* szURI, char const* options) override;
    void activate(ISkeletonObject* hostedObj, char const* file, int line) override;
    void deactivate(ISkeletonObject* hostedObj) override;
    IConnectionService* startListenService(char const* szBindURI, char const* options) override;
    IConnectionService* getListenService(const char* szBindURI) const override;
    void stopListenServices() override;
    IObjectRegister* getRemoteObjectRegister(char const* szURI, char const* options) override;
    IObjectRegistrar* getObjectRegistrar() override;
    IHeartbeatMonitor* addHeartbeatMonitor(IObject* object, IRemoteObject* remote, IHeartbeatMonitorCallback* callback,
                                           void* extra) override;
    void storeRecord(IRecord const* record, std::vector<unsigned char>& bytes, char const* packetProtocol) override;
    void loadRecord(IRecord* record, std::vector<unsigned char> const& bytes, char const* packetProtocol) override;
    const IConfig* getConfig() const override;
    void registerAtGateway() override;
    IProcessManager* getProcessManager() const override;
    IChildProcessFactory* getChildProcessFactory() const override;
    int run(ISlaveProcess* slave) override;
    IRemoteObject* createRemoteObject(IConnection* connection, LocalObjectId_t const& id) override;
    ConnectionCounts getConnectionCounts() const override;
    void setConnectionObserver(IConnectionObserver* observer) override;

    // The remote reference whose id the field holds, on the connection of the call the current
    // thread serves; null for 0 or when no call is being served.
    virtual IRemoteObject* extractRemoteObject(IPacketExtractor& extractor, int const& field);
    // Writes the object's local id into the field, 0 for null.
    virtual void insertSkeletonObject(IPacketInserter& inserter, int const& field, IObject* object);

private:
    // A copy of the bundle; raises InvalidUseException "core was already deinitialized" after
    // shutdown.
    Impl getImpl() const;
    // Both run inside start, before createInstance hands the core to anyone else.
    void build(IResourceResolver* resolver, IConfig* config) NO_THREAD_SAFETY_ANALYSIS;
    // The protocol registered under name; InvalidUseException "packet protocol '<name>' not found".
    Common::SmartPtr<IPacketProtocol> registeredProtocol(char const* name) const;
    // Stops what a failed start had begun. REQUIRES: the bundle is start's own.
    void unwind() NO_THREAD_SAFETY_ANALYSIS;

    mutable Common::LockImpl m_lock;
    std::unique_ptr<Impl> m_impl GUARDED_BY(m_lock); // null after shutdown
};

} // namespace ZERB
