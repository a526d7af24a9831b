/*
 * Builds, serves and takes down one invocation core: object registry, dispatcher pool, object
 * stores, connection store, packet protocols, heartbeat thread and process helpers. start creates
 * them in order of dependency, and a throw midway leads through unwind. The operations that need a
 * component fetch counted references to it under m_lock and call it with the lock released, so a
 * concurrent shutdown does not destroy it during the call. shutdown empties m_impl and then stops
 * the components in a fixed order. start must have succeeded before the operations are used, since
 * most components are not tested for null.
 */
#include "ZERB/core/Core.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "JsonEncoding/PacketProtocol.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IPacketProtocol.h"
#include "ZERB/IRemoteInvocationContext.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/connection/ConnectionAcceptor.h"
#include "ZERB/connection/ConnectionService.h"
#include "ZERB/connection/ConnectionStore.h"
#include "ZERB/connection/DefaultResourceResolver.h"
#include "ZERB/connection/HeartbeatMonitorThread.h"
#include "ZERB/core/Config.h"
#include "ZERB/core/DispatcherPool.h"
#include "ZERB/core/LocalObjectStore.h"
#include "ZERB/core/ObjectRegistry.h"
#include "ZERB/core/RemoteObject.h"
#include "ZERB/core/RemoteObjectStore.h"
#include "ZERB/core/RemoteObjectStoreManager.h"
#include "ZERB/core/Version.h"
#include "ZERB/process/BaseSlave.h"
#include "ZERB/process/ChildProcessFactory.h"
#include "ZERB/process/ProcessManager.h"
#include "net/Redaction.h"
#include "net/URI.h"

#include <log4cxx/logger.h>

#include <cstdlib>
#include <sstream>

namespace ZERB {

namespace {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.Core")

void requireArgument(const void* argument, const char* operation, const char* name)
{
    if (!argument)
        throw InvalidUseException(
            (std::string("ICore::") + operation + ": argument '" + name + "' should not be null").c_str(), true);
}

std::string versionDescription()
{
    const Common::SmartPtr<Version> version(new Version());
    return version->getDescription();
}

std::string environmentValue(const char* name)
{
    // Returned as a std::string, so later changes to the environment do not reach the caller. A
    // variable set to an empty text counts as set.
    const char* value = std::getenv(name);
    if (!value)
        throw InternalException(
            (std::string("ICore::registerAtGateway: environment variable  '") + name + "' was not set").c_str(), true);
    return value;
}

} // namespace

Core::Impl::Impl() {}

// A copy shares the components and does not duplicate them: each member is a counted reference, so
// a component lives until the last copy lets go.
Core::Impl::Impl(const Impl& other) : Impl()
{
    *this = other;
}

// A member added to Impl has to be added here and in clear; left out here, it would be missing
// from every copy that getImpl hands out.
Core::Impl& Core::Impl::operator=(const Impl& other)
{
    // Each SmartPtr assignment takes the new reference before it drops the old one.
    dispatcherPool = other.dispatcherPool;
    objectRegistry = other.objectRegistry;
    connectionStore = other.connectionStore;
    localObjectStore = other.localObjectStore;
    remoteObjectStoreManager = other.remoteObjectStoreManager;
    jsonProtocol = other.jsonProtocol;
    binaryProtocol = other.binaryProtocol;
    heartbeatThread = other.heartbeatThread;
    config = other.config;
    processManager = other.processManager;
    childProcessFactory = other.childProcessFactory;
    return *this;
}

Core::Impl::~Impl()
{
    clear();
}

// Drops the references in the reverse of the order in operator=. It calls no stop operation
// itself: shutdown and unwind do that before the references go.
void Core::Impl::clear()
{
    childProcessFactory = nullptr;
    processManager = nullptr;
    config = nullptr;
    heartbeatThread = nullptr;
    binaryProtocol = nullptr;
    jsonProtocol = nullptr;
    remoteObjectStoreManager = nullptr;
    localObjectStore = nullptr;
    connectionStore = nullptr;
    objectRegistry = nullptr;
    dispatcherPool = nullptr;
}

Core::Core() : m_impl(std::make_unique<Impl>()) {}

// config must not be null, as build reads it without a test. When build throws, unwind takes down
// what exists and the original exception is passed on; m_impl stays, but empty.
void Core::start(IResourceResolver* resolver, IConfig* config)
{
    try
    {
        build(resolver, config);
    }
    catch (...)
    {
        unwind();
        throw;
    }
}

void Core::build(IResourceResolver* resolver, IConfig* config)
{
    Impl& impl = *m_impl;
    LOG4CXX_TRACE(logger(), "Initializing Configuration");
    impl.config = config;
    LOG4CXX_TRACE(logger(), "Creating object Registry");
    impl.objectRegistry = new ObjectRegistry(this);
    LOG4CXX_TRACE(logger(), "Creating Dispatcher Pool");
    impl.dispatcherPool = new DispatcherPool();
    LOG4CXX_TRACE(logger(), "Creating Local ObjectStore");
    impl.localObjectStore = new LocalObjectStore();
    LOG4CXX_TRACE(logger(), "Creating Connection Store");
    impl.connectionStore = new ConnectionStore(this, config, impl.dispatcherPool.get(), resolver);
    LOG4CXX_TRACE(logger(), "Starting Dispatcher Threads");
    // The threads work on the registry passed here, which is why shutdown stops them before
    // releasing it.
    impl.dispatcherPool->StartProcessing(static_cast<size_t>(config->getDispatcherThreads()), this,
                                         impl.objectRegistry.get());
    LOG4CXX_TRACE(logger(), "Registering the Object Store object for remote invocation");
    // Passes the id from getObjectStoreId, where activate passes none. unwind and shutdown undo
    // this registration with Unregister.
    impl.objectRegistry->Register(LocalObjectStore::getObjectStoreId(), impl.localObjectStore.get(), __FILE__,
                                  __LINE__);
    if (!config->isTCPAllowed())
        LOG4CXX_WARN(logger(), "ignoring deprecated option to disable TCP connections");
    if (!config->isSSLAllowed())
        LOG4CXX_WARN(logger(), "ignoring deprecated option to disable SSL connections");
    if (!config->isWebSocketAllowed())
        LOG4CXX_WARN(logger(), "ignoring deprecated option to disable websocket connections");
    // The allowed protocols are registered before the connection store starts up. One that is left
    // out here keeps a null member and is not released or unregistered by special handling later.
    if (config->isJSONAllowed())
    {
        LOG4CXX_TRACE(logger(), "Creating and registering JsonEncoding Packet protocol");
        impl.jsonProtocol = JsonEncoding::createPacketProtocol(this, config->getActiveCharSet());
        impl.connectionStore->registerPacketProtocol(impl.jsonProtocol.get());
    }
    if (config->isBinaryAllowed())
    {
        LOG4CXX_TRACE(logger(), "Creating and registering BinaryEncoding Packet protocol");
        impl.binaryProtocol =
            BinaryEncoding::createPacketProtocol(this, config->getBinaryPacketBufferSize(), config->getActiveCharSet());
        impl.connectionStore->registerPacketProtocol(impl.binaryProtocol.get());
    }
    impl.connectionStore->startup();
    LOG4CXX_TRACE(logger(), "Initializing HeartbeatMonitorThread");
    impl.heartbeatThread = new HeartbeatMonitorThread(config);
    impl.heartbeatThread->startMonitoring();
    LOG4CXX_TRACE(logger(), "Starting ProcessManager");
    impl.processManager = new ProcessManager(this);
    LOG4CXX_TRACE(logger(), "Starting ChildProcessFactory");
    impl.childProcessFactory = new ChildProcessFactory(this, "SlaveDriver");
    LOG4CXX_TRACE(logger(), "Creating Remote ObjectStore Manager");
    impl.remoteObjectStoreManager = new RemoteObjectStoreManager(this);
    LOG4CXX_INFO(logger(), versionDescription() << " initialized");
}

// Undoes a build that stopped at any point, so each part is tested before it is called; the order
// follows shutdown. A std::exception is logged and not passed on, so start can rethrow the one
// that made it fail; clear then still drops every reference.
void Core::unwind()
{
    Impl& impl = *m_impl;
    try
    {
        impl.remoteObjectStoreManager = nullptr;
        if (impl.childProcessFactory)
            impl.childProcessFactory->terminate();
        if (impl.processManager)
            impl.processManager->shutdown();
        if (impl.heartbeatThread)
            impl.heartbeatThread->stopMonitoring(false);
        if (impl.connectionStore)
            impl.connectionStore->shutdown(false);
        // Between the store's creation and its registration the id is still 0; Unregister is then
        // skipped, because there is nothing to undo.
        if (impl.objectRegistry && impl.localObjectStore && impl.localObjectStore->getLocalObjectId() != 0)
            impl.objectRegistry->Unregister(impl.localObjectStore.get());
        if (impl.dispatcherPool)
            impl.dispatcherPool->StopProcessing();
    }
    catch (const std::exception& e)
    {
        LOG4CXX_ERROR(logger(), "while undoing a failed start: " << e.what());
    }
    impl.clear();
}

Core::~Core() = default;

// Hands out a copy made under m_lock. In a call such as getImpl().objectRegistry->Register(...)
// the temporary copy lives until the full expression ends, which covers the call but not the use
// of a plain pointer it returns. After shutdown this throws InvalidUseException.
Core::Impl Core::getImpl() const
{
    Common::AutoLock guard(m_lock);
    if (!m_impl)
        throw InvalidUseException("core was already deinitialized", true);
    return *m_impl;
}

// Works in two halves: the process factory ends while the core's operations still work, then the
// component set is taken out of m_impl and everything is stopped from the local copy. A second
// shutdown throws.
void Core::shutdown(bool flush)
{
    const std::string description = versionDescription();
    LOG4CXX_INFO(logger(), "deinitializing " << description << " ...");
    // The factory withdraws its master servant through the core's own operations, which need the
    // complete core.
    getImpl().childProcessFactory->terminate();

    Impl impl;
    {
        Common::AutoLock guard(m_lock);
        // Tested again, since another shutdown may have emptied m_impl after getImpl returned;
        // only one of two racing calls goes on.
        if (!m_impl)
            throw InvalidUseException("core was already deinitialized", true);
        impl = *m_impl;
        // From here getImpl throws. The copy in impl holds the components, so emptying m_impl
        // destroys none of them.
        m_impl.reset();
    }
    LOG4CXX_TRACE(logger(), "Stopping RemoteObjectStoreManager");
    impl.remoteObjectStoreManager = nullptr;
    LOG4CXX_TRACE(logger(), "Stopping ChildProcessFactory");
    // terminate was called above already, so it has to bear a second call.
    impl.childProcessFactory->terminate();
    impl.childProcessFactory = nullptr;
    LOG4CXX_TRACE(logger(), "Stopping ProcessManager");
    impl.processManager->shutdown();
    impl.processManager = nullptr;
    LOG4CXX_TRACE(logger(), "deinitializing HeartbeatMonitorThread");
    impl.heartbeatThread->stopMonitoring(false);
    impl.heartbeatThread = nullptr;
    LOG4CXX_TRACE(logger(), "terminating all existing connections and services");
    impl.connectionStore->shutdown(flush);
    LOG4CXX_TRACE(logger(), "releasing BinaryEncoding Packet protocol");
    impl.binaryProtocol = nullptr;
    LOG4CXX_TRACE(logger(), "releasing JsonRPC Packet protocol");
    impl.jsonProtocol = nullptr;
    LOG4CXX_TRACE(logger(), "Unregistering local ObjectStore object");
    impl.objectRegistry->Unregister(impl.localObjectStore.get());
    LOG4CXX_TRACE(logger(), "Stopping Dispatcher Threads");
    // The threads are stopped before the stores, the pool and the registry are released below,
    // since a call being dispatched may use them.
    impl.dispatcherPool->StopProcessing();
    LOG4CXX_TRACE(logger(), "Destroying Connection Store");
    impl.connectionStore = nullptr;
    LOG4CXX_TRACE(logger(), "Destroying Local ObjectStore");
    impl.localObjectStore = nullptr;
    LOG4CXX_TRACE(logger(), "Destroying Dispatcher Pool");
    impl.dispatcherPool = nullptr;
    LOG4CXX_TRACE(logger(), "Destroying object Registry");
    impl.objectRegistry = nullptr;
    // impl.config is the one member not released above; it goes when impl leaves scope, after the
    // components that were given it.
    LOG4CXX_INFO(logger(), description << " deinitialized");
}

IRemoteObject* Core::uri2object(char const* szURI, char const* options)
{
    requireArgument(szURI, "uri2object", "szURI");
    // The URI and the options can carry secrets, so only their masked forms are logged.
    LOG4CXX_TRACE(logger(), "uri2object('" << net::maskUriSecrets(szURI) << "', '"
                                           << (options ? net::maskOptionSecrets(options) : std::string()) << "' )");
    const Impl impl = getImpl();
    const net::URI uri = net::URI::FromString(szURI);
    const std::string connectionUri = uri.getScheme() + "://" + uri.getAuthority() + uri.getPath();
    // strtol reads leading digits only: an empty query or one like abc gives 0, and 12abc gives
    // 12.
    const LocalObjectId_t id = static_cast<LocalObjectId_t>(std::strtol(uri.getQuery().c_str(), nullptr, 10));
    const Common::SmartPtr<Connection> connection =
        impl.connectionStore->obtainConnection(connectionUri.c_str(), options ? options : "");
    // The connection is obtained before the id is looked at, so a URI without an id still asks for
    // a connection and then yields null.
    if (!connection || id == 0)
        return nullptr;
    return new RemoteObject(id, connection.get());
}

void Core::activate(ISkeletonObject* hostedObj, char const* file, int line)
{
    requireArgument(hostedObj, "activate", "hostedObj");
    LOG4CXX_TRACE(logger(), "activate '" << static_cast<const void*>(hostedObj) << "'");
    getImpl().objectRegistry->Register(hostedObj, file, line);
}

void Core::deactivate(ISkeletonObject* hostedObj)
{
    requireArgument(hostedObj, "deactivate", "hostedObj");
    LOG4CXX_TRACE(logger(), "deactivate '" << static_cast<const void*>(hostedObj) << "'");
    getImpl().objectRegistry->Unregister(hostedObj);
}

IConnectionService* Core::startListenService(char const* szBindURI, char const* options)
{
    requireArgument(szBindURI, "startListenService", "szBindURI");
    LOG4CXX_TRACE(logger(), "startListenService('" << net::maskUriSecrets(szBindURI) << "', '"
                                                   << net::maskOptionSecrets(options ? options : "") << "')");
    // The store keeps the service until it is closed; the caller borrows it.
    return getImpl().connectionStore->getAcceptor()->startListenService(szBindURI, options ? options : "").get();
}

IConnectionService* Core::getListenService(const char* szBindURI) const
{
    requireArgument(szBindURI, "getListenService", "szBindURI");
    LOG4CXX_TRACE(logger(), "getListenService");
    return getImpl().connectionStore->getAcceptor()->getListenService(szBindURI).get();
}

void Core::stopListenServices()
{
    LOG4CXX_TRACE(logger(), "stopListenServices");
    getImpl().connectionStore->getAcceptor()->stopListenServices(false);
}

IObjectRegister* Core::getRemoteObjectRegister(char const* szURI, char const* options)
{
    requireArgument(szURI, "getRemoteObjectRegister", "szURI");
    LOG4CXX_TRACE(logger(), "getRemoteObjectRegister");
    return getImpl().remoteObjectStoreManager->getRemoteObjectStore(szURI, options ? options : "");
}

// Returns the same local store that build registered for remote invocation, so local code and
// peers work on one object.
IObjectRegistrar* Core::getObjectRegistrar()
{
    LOG4CXX_TRACE(logger(), "getObjectRegistrar");
    return getImpl().localObjectStore.get();
}

IHeartbeatMonitor* Core::addHeartbeatMonitor(IObject* object, IRemoteObject* remote,
                                             IHeartbeatMonitorCallback* callback, void* extra)
{
    LOG4CXX_TRACE(logger(), "addHeartbeatMonitor");
    return getImpl().heartbeatThread->addMonitor(object, remote, callback, extra, -1);
}

// The protocol is chosen by its registered name; an unknown name throws InvalidUseException from
// registeredProtocol before bytes is touched.
void Core::storeRecord(IRecord const* record, std::vector<unsigned char>& bytes, char const* packetProtocol)
{
    requireArgument(record, "storeRecord", "record");
    requireArgument(packetProtocol, "storeRecord", "szPacketProtocol");
    LOG4CXX_TRACE(logger(), "storeRecord");
    const Common::SmartPtr<IPacketProtocol> protocol = registeredProtocol(packetProtocol);
    protocol->storeRecord(record, bytes);
}

void Core::loadRecord(IRecord* record, std::vector<unsigned char> const& bytes, char const* packetProtocol)
{
    requireArgument(record, "loadRecord", "record");
    requireArgument(packetProtocol, "loadRecord", "szPacketProtocol");
    LOG4CXX_TRACE(logger(), "loadRecord");
    const Common::SmartPtr<IPacketProtocol> protocol = registeredProtocol(packetProtocol);
    protocol->loadRecord(record, bytes);
}

const IConfig* Core::getConfig() const
{
    LOG4CXX_TRACE(logger(), "getConfig");
    return getImpl().config.get();
}

// Both variables are read before the connection store is asked, so a missing one ends in
// InternalException with no connection attempted.
void Core::registerAtGateway()
{
    LOG4CXX_TRACE(logger(), "registerAtGateway");
    const std::string server = environmentValue(ProcessManager::kRegisterServerEnvVar);
    const std::string cookie = environmentValue(ProcessManager::kRegisterCookieEnvVar);
    getImpl().connectionStore->provideConnection(cookie.c_str(), server.c_str(), "");
}

IProcessManager* Core::getProcessManager() const
{
    LOG4CXX_TRACE(logger(), "getProcessManager");
    return getImpl().processManager.get();
}

IChildProcessFactory* Core::getChildProcessFactory() const
{
    LOG4CXX_TRACE(logger(), "getChildProcessFactory");
    return getImpl().childProcessFactory.get();
}

// Unlike the operations that use getImpl, this does not throw once the core is shut down but
// returns default counts. The store is asked after m_lock is released, so the core's lock is not
// held while the store does its work.
ConnectionCounts Core::getConnectionCounts() const
{
    Common::SmartPtr<ConnectionStore> store;
    {
        Common::AutoLock guard(m_lock);
        if (!m_impl)
            return ConnectionCounts();
        store = m_impl->connectionStore;
    }
    // Null before build has made the store and after a failed start.
    return store ? store->getConnectionCounts() : ConnectionCounts();
}

void Core::setConnectionObserver(IConnectionObserver* observer)
{
    LOG4CXX_TRACE(logger(), "setConnectionObserver");
    getImpl().connectionStore->setConnectionObserver(observer);
}

int Core::run(ISlaveProcess* slave)
{
    requireArgument(slave, "run", "slaveProcess");
    LOG4CXX_TRACE(logger(), "run");
    const Common::SmartPtr<BaseSlave> slaveRun(new BaseSlave(this, slave));
    return slaveRun->run();
}

// The counted result keeps the protocol alive for the caller even if a shutdown drops the core's
// reference meanwhile.
Common::SmartPtr<IPacketProtocol> Core::registeredProtocol(char const* name) const
{
    const Common::SmartPtr<IPacketProtocol> protocol = getImpl().connectionStore->getPacketProtocol(name);
    if (!protocol)
        throw InvalidUseException(("packet protocol '" + std::string(name) + "' not found").c_str(), true);
    return protocol;
}

IRemoteObject* Core::createRemoteObject(IConnection* connection, LocalObjectId_t const& id)
{
    LOG4CXX_TRACE(logger(), "createRemoteObject( '"
                                << (connection ? Common::Redaction::escapeClientUriForLog(connection->getRemoteURI())
                                               : "<no connection>")
                                << "', " << id << " )");
    // Id 0 stands for no object, matching what insertSkeletonObject writes for a null.
    if (id == 0 || !connection)
        return nullptr;
    return new RemoteObject(id, dynamic_cast<Connection*>(connection));
}

IRemoteObject* Core::extractRemoteObject(IPacketExtractor& extractor, int const& field)
{
    LOG4CXX_TRACE(logger(), "extractRemoteObject");
    int id = 0;
    extractor.extractInt(field, id);
    if (id == 0)
        return nullptr;
    // The packet holds just the id, so the connection is taken from the invocation being handled.
    // Field value 12 then gives object 12 on that invocation's connection; outside an invocation
    // the result is null.
    IRemoteInvocationContext* context = IRemoteInvocationContext::current();
    if (!context)
        return nullptr;
    return createRemoteObject(context->getConnection(), id);
}

void Core::insertSkeletonObject(IPacketInserter& inserter, int const& field, IObject* object)
{
    LOG4CXX_TRACE(logger(), "insertSkeletonObject");
    // The counterpart of extractRemoteObject: an object with id 12 is sent as 12, a null as 0. A
    // servant whose id is still 0 therefore also arrives as null.
    inserter.insertInt(field, object ? object->getLocalObjectId() : 0);
}

} // namespace ZERB
