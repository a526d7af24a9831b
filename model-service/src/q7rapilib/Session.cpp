/*
 * Runs one client session on the Velmo engine: it loads the engine, opens a project, hands out
 * data, element spaces and procedures as objects activated in the session's core, and takes it all
 * down again on close. The engine pointer is set and cleared under the engine lock, and null means
 * there is no engine to call, so code that takes the lock tests the pointer again. The session's
 * directories hold counted references, which keep the raw pointers it returns alive until the
 * object is closed. Where locks nest, the order is close, state, engine, then data or procedure
 * lock.
 */
#include "q7rapilib/Session.h"

#include "q7rapilib/Data.h"
#include "q7rapilib/ElementSpace.h"
#include "q7rapilib/ErrorHandling.h"
#include "q7rapilib/FlushQueue.h"
#include "q7rapilib/Flusher.h"
#include "q7rapilib/KillerThread.h"
#include "q7rapilib/Procedure.h"
#include "q7rapilib/RemoteDataType.h"
#include "q7rapilib/Server.h"
#include "q7rapilib/SleeperCell.h"

#include "q7ifc/IVelmo.h"
#include "q7ifc/TextCopy.h"

#include "RAPI/rapiIds.h"
#include "RAPI/rapiStub.h"

#include "ZERB/ICore.h"
#include "ZERB/IHeartbeatMonitor.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "Common/Time.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

namespace q7rapilib {

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.Session")

const char* const kClassName = "Session";
const char* const kCloseTimedOut =
    "project did not close within specified amount of time, VELMO process will be killed";
const int kKillDelayMs = 2000;
// How long terminate waits for a cancelled procedure before it ends the process.
const int kProcedureStopMs = 5000;
// The largest MaxTransmitSize a project opens with (16 MiB).
const int kLargestTransmitSize = 16 * 1024 * 1024;

// The engine's command line quotes the project name; a quote or a control character in it would
// let a client add engine options through the name.
bool unfitForCommandLine(const std::string& projectName)
{
    // The loop variable is unsigned on purpose: where plain char is signed, a byte such as 0xC3
    // from a UTF-8 name would be -61, fall below 0x20 and get the name refused. As 195 it passes.
    for (unsigned char c : projectName)
        if (c == '"' || c < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

// Only a callback that is a remote stub gets a heartbeat monitor; for a local one the cast gives
// null and m_HeartbeatMonitor stays empty, which close allows for. The server receives the reports
// and must already be active, because its core is used here.
Session::Session(Server* server, RAPI::ISessionCallback* callback, int closeTimeout)
    : m_Velmo(nullptr),
      m_Server(server),
      m_CallBack(callback),
      m_Closed(false),
      m_ProjectHandle(0),
      m_MaxTransmitSize(0),
      m_CloseTimeout(closeTimeout)
{
    LOG4CXX_TRACE(logger(), "ctor");
    if (auto* stub = dynamic_cast<RAPI::SessionCallbackStub*>(callback))
        m_HeartbeatMonitor = server->getCore()->addHeartbeatMonitor(stub, stub->getRemoteObject(), server, this);
}

// Without a server there is nothing to detach from at the end, and the timeout of -1 makes
// closeEngine work on the calling thread. The session activates itself here, since its children
// are activated through its own core.
Session::Session(ZERB::ICore* core)
    : m_Velmo(nullptr), m_Server(nullptr), m_Closed(false), m_ProjectHandle(0), m_MaxTransmitSize(0), m_CloseTimeout(-1)
{
    LOG4CXX_TRACE(logger(), "ctor(for unittests)");
    core->activate(this, nullptr, 0);
}

// The flush queue was given references to the engine lock and to this session, so it has to stop
// before the members are destroyed. The engine is not closed here; that takes close or
// closeProject.
Session::~Session() noexcept
{
    LOG4CXX_TRACE(logger(), "dtor");
    stopFlushQueue();
}

void Session::openProject(char const* projectName, RAPI::SessionOptions const& options, RAPI::Status& status)
{
    openNamedProject(projectName ? projectName : "", options, status);
}

// Unpacks the call by hand and joins the path of openProject. The name stays a std::string with
// its length, so a zero byte that arrives inside it reaches the check for control characters
// instead of silently ending the name. The status travels both ways: it is read as argument 2 and
// written back as the only result.
void Session::openProjectInvoke(ZERB::IPacketExtractor& in, ZERB::IPacketInserter& out)
{
    std::string projectName;
    RAPI::SessionOptions options;
    RAPI::Status status;
    in.enterScope(RAPI::SessionIds::Method::openProject::InArg::Names);
    in.extractString(0, projectName);
    in.extractRecord(1, options);
    in.extractRecord(2, status);
    in.leaveScope();
    openNamedProject(projectName, options, status);
    out.enterScope(RAPI::SessionIds::Method::openProject::OutArg::Names);
    out.insertRecord(0, status);
    out.leaveScope();
}

// Holds the state lock throughout, so opens and the engine part of a close take turns, but takes
// the engine lock only in short stretches and not while the engine loads. The order is check the
// name, load, check the transmit size, open, and only then store the settings. A refused size
// therefore leaves the engine loaded and no new project open.
void Session::openNamedProject(const std::string& projectName, RAPI::SessionOptions const& options,
                               RAPI::Status& status)
{
    Common::AutoLock state(m_StateLock);
    if (unfitForCommandLine(projectName))
    {
        // The name itself stays out of the message and the log: it is what the client got wrong.
        setError(status, 0, kClassName, m_ObjectName.empty() ? "project" : m_ObjectName.c_str(),
                 "project name must not contain '\"' or control characters", VelmoBadRequest);
        return;
    }
    LOG4CXX_INFO(logger(), "openProject('" << Common::Redaction::escapeForLog(projectName) << "')");
    bool loaded = false;
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        loaded = m_Velmo != nullptr;
    }
    if (!loaded)
    {
        try
        {
            m_Adapter.loadVelmo();
        }
        catch (const std::exception& e)
        {
            setError(status, 0, kClassName, projectName.c_str(), e.what(), VelmoEngineError);
            return;
        }
        Common::AutoLock engine(m_EngineLock.mutex());
        m_Velmo = &m_Adapter;
    }
    // Kept in a local until the open has succeeded, because an earlier project may still be using
    // m_MaxTransmitSize.
    int maxTransmitSize = 0;
    if (refuseMaxTransmitSize(options.MaxTransmitSize, projectName.c_str(), maxTransmitSize, status))
        return;
    status.flags = 0;

    // The quotes keep a name with spaces together as one argument: the name my model with the
    // options -x becomes "my model" --as-server -x. This is why the name itself must not contain a
    // quote.
    const std::string text = "\"" + projectName + "\" --as-server " + options.VelmoCommandline;
    // The engine takes a writable char pointer, so it gets a private copy. A vector built from the
    // string's range has no terminator, hence the zero added by hand.
    std::vector<char> commandLine(text.begin(), text.end());
    commandLine.push_back('\0');
    // Started before the engine lock is taken. If the open is then refused the queue stays, and
    // the next attempt finds it and starts no second one.
    startFlushQueue();
    Common::AutoLock engine(m_EngineLock.mutex());
    // The engine lock was free since the pointer was set, and a close that ran out of time can
    // still be working on its own thread without the state lock, so the pointer is tested again.
    if (!m_Velmo)
    {
        LOG4CXX_DEBUG(logger(),
                      "Velmo already closed "
                          << "m_Velmo->ServerProjectOpen( const_cast<char*>(oss.str().c_str()), &m_ProjectHandle)");
        return;
    }
    // A refused open (a project is open already) must not lose the handle of the open one.
    int handle = 0;
    if (!m_Velmo->ServerProjectOpen(commandLine.data(), &handle))
    {
        LOG4CXX_ERROR(logger(), "m_Velmo->ServerProjectOpen( const_cast<char*>(oss.str().c_str()), &m_ProjectHandle)");
        getLastVelmoError(m_Velmo, kClassName, projectName.c_str(), status);
        return;
    }
    // Only an open that succeeded changes the settings: a refused one leaves the open project's.
    m_ObjectName = projectName;
    m_MaxTransmitSize = maxTransmitSize;
    m_ProjectHandle = handle;
}

// Uses an engine supplied by the caller instead of loading one through the adapter. m_Velmo keeps
// pointing to it even when the open is refused, so it must outlive its use here; closeProject
// drops the pointer without unloading anything.
void Session::openProject(q7ifc::IVelmo* engine, RAPI::SessionOptions const& options, RAPI::Status& status)
{
    LOG4CXX_INFO(logger(), "openProject (for unittests)");
    Common::AutoLock state(m_StateLock);
    int maxTransmitSize = 0;
    if (refuseMaxTransmitSize(options.MaxTransmitSize, "unittest", maxTransmitSize, status))
        return;
    char commandLine[] = "--as-server";
    startFlushQueue();
    Common::AutoLock hold(m_EngineLock.mutex());
    m_Velmo = engine;
    int handle = 0;
    if (!m_Velmo->ServerProjectOpen(commandLine, &handle))
    {
        LOG4CXX_ERROR(logger(), "m_Velmo->ServerProjectOpen( const_cast<char*>(\"--as-server\"), &m_ProjectHandle)");
        getLastVelmoError(m_Velmo, kClassName, "unittest", status);
        return;
    }
    m_MaxTransmitSize = maxTransmitSize;
    m_ProjectHandle = handle;
}

// Returns true when the size is refused, with the reason in status and accepted untouched. For
// example 3 and -1 are refused, 4 is accepted as it is, and 20000000 is accepted as 16777216.
bool Session::refuseMaxTransmitSize(int maxTransmitSize, const char* objectName, int& accepted, RAPI::Status& status)
{
    // Every transfer block is sized from it; below 4 a set block holds no element and a transfer
    // would never end.
    if (maxTransmitSize == 0)
        setError(status, 0, kClassName, objectName, "MaxTransmitSize cannot be zero", VelmoBadRequest);
    else if (maxTransmitSize < 4)
        setError(status, 0, kClassName, objectName, "MaxTransmitSize must be at least 4", VelmoBadRequest);
    else
    {
        // A block well inside the largest packet a peer takes, and buffers a client cannot grow
        // past it.
        accepted = std::min(maxTransmitSize, kLargestTransmitSize);
        if (accepted < maxTransmitSize)
            LOG4CXX_INFO(logger(), "MaxTransmitSize " << maxTransmitSize << " lowered to " << accepted);
        return false;
    }
    return true;
}

// Name and type work in both directions: the caller passes the requested name and expected type,
// and gets the engine's name and the actual type. Both are overwritten only after every engine
// call has succeeded, so a failure leaves the request as it was. The whole exchange with the
// engine happens under one hold of its lock; activation and storing come after it is released.
RAPI::IData* Session::getData(std::string& Name, int& type, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getData (" << Common::Redaction::escapeForLog(Name) << ")");
    Common::SmartPtr<Data> data;
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        if (!m_Velmo)
            return nullptr;
        int handle = 0;
        if (!createIdentifierHandle(Name, "m_Velmo->IdentifierHandleCreate(name, NULL, NULL,0, &handle)", handle,
                                    status))
            return nullptr;
        const std::string requested = Name;
        int dimension = 0;
        const int kind = getDataType(m_Velmo, handle, dimension);
        std::string refusal;
        if (kind == NoDataType)
            refusal = "Unimplemented type of data '" + requested + "'";
        else if (!fitsExpectedType(type, kind))
        {
            std::ostringstream text;
            text << requested << " is of type ";
            pronounceDataType(kind, text);
            text << " while an identifier of type ";
            pronounceDataType(type, text);
            text << " was expected.";
            refusal = text.str();
        }
        if (!refusal.empty())
        {
            // The handle belongs to this method until a Data object takes it, so each way out
            // before that has to give it back.
            m_Velmo->IdentifierHandleDelete(handle);
            setError(status, 0, kClassName, m_ObjectName.c_str(), refusal.c_str(), VelmoTypeError);
            return nullptr;
        }
        std::string engineName;
        int version = 0;
        if (!getNameAttribute(status, handle, engineName))
        {
            m_Velmo->IdentifierHandleDelete(handle);
            return nullptr;
        }
        // Nothing to delete on this way out: readDataVersion has already deleted the handle when
        // it fails.
        if (!readDataVersion(handle, "m_Velmo->IdentifierDataVersion(handle,&version)", version, status))
            return nullptr;
        Name = engineName;
        type = kind;
        data = new Data(engineName.c_str(), nullptr, handle, dimension, version, kind, m_EngineLock, this);
    }
    // Activated before it is stored, so no other thread can find an object in the directory that
    // is not active yet. The stored reference then keeps the returned raw pointer valid after the
    // local one goes.
    activateHere(data.get());
    storeData(data);
    return data.get();
}

// Wraps a handle that already exists, without the type check of getData. It calls the engine
// without taking the lock or testing the pointer, so the caller must hold the engine lock and have
// an open engine. The handle is taken over in either case: when null comes back it has been
// deleted and must not be used again.
Common::SmartPtr<Data> Session::createData(int handle, RAPI::Status& status)
{
    std::string name;
    int version = 0;
    if (!getNameAttribute(status, handle, name))
    {
        m_Velmo->IdentifierHandleDelete(handle);
        return nullptr;
    }
    int dimension = 0;
    const int kind = getDataType(m_Velmo, handle, dimension);
    if (!readDataVersion(handle, "m_Velmo->IdentifierDataVersion(handle,&version)", version, status))
        return nullptr;
    Common::SmartPtr<Data> data(new Data(name.c_str(), nullptr, handle, dimension, version, kind, m_EngineLock, this));
    activateHere(data.get());
    storeData(data);
    return data;
}

// The caller must hold the engine lock and have tested m_Velmo. callText is only for the log; the
// reason of a failure is fetched from the engine into status, and no handle is left to delete.
bool Session::createIdentifierHandle(const std::string& name, const char* callText, int& handle, RAPI::Status& status)
{
    std::vector<char> text = q7ifc::writableText(name);
    if (m_Velmo->IdentifierHandleCreate(text.data(), nullptr, nullptr, 0, &handle))
        return true;
    LOG4CXX_ERROR(logger(), callText);
    getLastVelmoError(m_Velmo, kClassName, m_ObjectName.c_str(), status);
    return false;
}

// On failure it deletes the handle, after the error has been fetched, so callers simply return.
// This makes it fit for identifier handles only, as procedure handles have a delete call of their
// own.
bool Session::readDataVersion(int handle, const char* callText, int& version, RAPI::Status& status)
{
    if (m_Velmo->IdentifierDataVersion(handle, &version))
        return true;
    LOG4CXX_ERROR(logger(), callText);
    getLastVelmoError(m_Velmo, kClassName, m_ObjectName.c_str(), status);
    m_Velmo->IdentifierHandleDelete(handle);
    return false;
}

// Asking twice for the same name gives two objects. The newer one takes the place in the table,
// and the older moves to m_DisplacedData because the client may still hold it; dropping its
// reference here could destroy it in use, and closeDataChildren would no longer reach it.
void Session::storeData(const Common::SmartPtr<Data>& data)
{
    Common::AutoLock hold(m_DataLock);
    Common::SmartPtr<Data>& entry = m_DataTable[data->getName()];
    if (entry)
        m_DisplacedData.push_back(entry);
    entry = data;
}

void Session::activateHere(ZERB::ISkeletonObject* object)
{
    getCore()->activate(object, nullptr, 0);
}

// Serves both identifiers and procedures, whose handles are deleted by different calls, so on
// failure the handle is left for the caller to delete. The engine lock must be held.
bool Session::getNameAttribute(RAPI::Status& status, int handle, std::string& name)
{
    LOG4CXX_TRACE(logger(), "getNameAttribute");
    const char* const callText = "m_Velmo->AttributeName(handle, &q7str)";
    std::vector<char> buffer(256, '\0');
    q7ifc::StringRecord record{static_cast<int>(buffer.size()), buffer.data()};
    if (!m_Velmo)
    {
        LOG4CXX_DEBUG(logger(), "Velmo already closed " << callText);
        return false;
    }
    if (!m_Velmo->AttributeName(handle, &record))
    {
        LOG4CXX_ERROR(logger(), callText);
        getLastVelmoError(m_Velmo, kClassName, m_ObjectName.c_str(), status);
        return false;
    }
    // The length counts the terminator. A reported 300 does not fit the 256 bytes, so the call is
    // repeated with a buffer of 300 and at most 299 characters are taken. A reported 0 gives an
    // empty name, since the length is kept from going below zero.
    if (record.Length > static_cast<int>(buffer.size()))
    {
        buffer.assign(static_cast<size_t>(record.Length), '\0');
        record = q7ifc::StringRecord{static_cast<int>(buffer.size()), buffer.data()};
        if (!m_Velmo->AttributeName(handle, &record))
        {
            LOG4CXX_ERROR(logger(), callText);
            getLastVelmoError(m_Velmo, kClassName, m_ObjectName.c_str(), status);
            return false;
        }
    }
    // The engine may cut without a terminator: never read past the buffer.
    const size_t length = std::min(static_cast<size_t>(std::max(record.Length - 1, 0)), buffer.size());
    name.assign(buffer.data(), std::find(buffer.data(), buffer.data() + length, '\0'));
    return true;
}

// Looks only in the table, so after a name was requested twice the handle of the newer object is
// returned. An unknown name is reported as a bad request, with the name as the message text.
bool Session::getStoredDataHandle(const std::string& name, int& handle, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getStoredDataHandle");
    Common::AutoLock hold(m_DataLock);
    auto found = m_DataTable.find(name);
    if (found == m_DataTable.end())
    {
        setError(status, 0, kClassName, m_ObjectName.c_str(), name.c_str(), VelmoBadRequest);
        return false;
    }
    handle = found->second->getHandle();
    return true;
}

// Returns false when the object is in neither place, for instance because closeDataChildren has
// already taken it over. Erasing drops the directory's reference, so a caller that goes on using
// the object needs one of its own.
bool Session::removeData(Data* data)
{
    LOG4CXX_TRACE(logger(), "closedata");
    Common::AutoLock hold(m_DataLock);
    auto found = m_DataTable.find(data->getName());
    // The name alone is not enough: a displaced object shares it with its successor, and closing
    // the old one must not remove the new one.
    if (found != m_DataTable.end() && found->second.get() == data)
    {
        m_DataTable.erase(found);
        return true;
    }
    auto displaced = std::find_if(m_DisplacedData.begin(), m_DisplacedData.end(),
                                  [data](const Common::SmartPtr<Data>& entry) { return entry.get() == data; });
    if (displaced == m_DisplacedData.end())
        return false;
    m_DisplacedData.erase(displaced);
    return true;
}

RAPI::IProcedure* Session::getProcedure(std::string& Name, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getProcedure( " << Common::Redaction::escapeForLog(Name) << ")");
    Common::SmartPtr<Procedure> procedure;
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        if (!m_Velmo)
            return nullptr;
        std::vector<char> name = q7ifc::writableText(Name);
        int handle = 0;
        int argumentCount = 0;
        // Room for the argument types the engine writes. Only the argument count is passed on to
        // the Procedure.
        std::vector<int> argumentTypes(256, 0);
        if (!m_Velmo->ProcedureHandleCreate(name.data(), &handle, &argumentCount, argumentTypes.data()))
        {
            LOG4CXX_ERROR(logger(), "m_Velmo->ProcedureHandleCreate(name, &handle, &nargs, argtypes)");
            getLastVelmoError(m_Velmo, kClassName, m_ObjectName.c_str(), status);
            return nullptr;
        }
        std::string engineName;
        if (!getNameAttribute(status, handle, engineName))
        {
            m_Velmo->ProcedureHandleDelete(handle);
            return nullptr;
        }
        Name = engineName;
        status.flags = 0;
        procedure = new Procedure(engineName.c_str(), handle, argumentCount, m_EngineLock, this);
    }
    activateHere(procedure.get());
    Common::AutoLock hold(m_ProcedureLock);
    m_Procedures.push_back(procedure);
    return procedure.get();
}

RAPI::IElementSpace* Session::getElementSpace(char const* elementSpaceName, RAPI::IElementSpaceCallBack* esCallBack,
                                              RAPI::Status& status)
{
    const std::string requested = elementSpaceName ? elementSpaceName : "";
    LOG4CXX_TRACE(logger(), "getElementSpace(" << Common::Redaction::escapeForLog(requested) << ")");
    Common::SmartPtr<ElementSpace> space;
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        if (!m_Velmo)
            return nullptr;
        // The version is read only if the handle was created, and a failed read deletes that
        // handle itself, so one plain return serves both failures. Unlike getData, the object
        // keeps the requested name and not the engine's.
        int handle = 0;
        int version = 0;
        if (!createIdentifierHandle(requested, "m_Velmo->IdentifierHandleCreate(name, NULL, NULL, 0, &handle)", handle,
                                    status) ||
            !readDataVersion(handle, "m_Velmo->IdentifierDataVersion(handle, &version)", version, status))
            return nullptr;
        space = new ElementSpace(requested.c_str(), handle, version, m_EngineLock, this, esCallBack);
    }
    activateHere(space.get());
    Common::AutoLock hold(m_DataLock);
    m_ElementSpaces.push_back(space);
    return space.get();
}

// Clears the status once, before both passes, so that the second does not wipe out what the first
// reported. Results are appended to the caller's vectors, and nothing is added once the engine is
// closed.
void Session::getChanged(std::vector<RAPI::DataChange>& ChangedData, std::vector<std::string>& ChangedElementSpaces,
                         RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getChanged");
    status.flags = 0;
    Common::AutoLock engine(m_EngineLock.mutex());
    if (!m_Velmo)
        return;
    getChangedData(ChangedData, status);
    getChangedElementSpaces(ChangedElementSpaces, status);
}

void Session::getChangedData(std::vector<RAPI::DataChange>& changedData, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getChangedData");
    Common::AutoLock hold(m_DataLock);
    // Displaced objects are not asked, so a name appears at most once however often it was
    // requested.
    for (const auto& entry : m_DataTable)
        if (entry.second->isChanged(status))
        {
            RAPI::DataChange change;
            change.DataName = entry.first;
            change.DataVersion = entry.second->getDataVersion();
            changedData.push_back(change);
        }
    LOG4CXX_TRACE(logger(), "finished getChangedData");
}

void Session::getChangedElementSpaces(std::vector<std::string>& changedElementSpaces, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getChangedElementSpaces");
    Common::AutoLock hold(m_DataLock);
    for (const Common::SmartPtr<ElementSpace>& space : m_ElementSpaces)
        if (space->isChanged(status))
            changedElementSpaces.push_back(space->getName());
}

void Session::closeAllData(RAPI::Status& status)
{
    LOG4CXX_INFO(logger(), "closeAllData");
    Common::AutoLock engine(m_EngineLock.mutex());
    if (m_Velmo)
        closeDataChildren(status);
}

// The engine lock must be held and the engine open. Swapping the three directories into locals
// keeps m_DataLock short, and the children are closed without it, so one that calls removeData
// while closing does not block on this thread's own hold.
void Session::closeDataChildren(RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "closeChildren");
    std::map<std::string, Common::SmartPtr<Data>> table;
    std::vector<Common::SmartPtr<Data>> displaced;
    std::vector<Common::SmartPtr<ElementSpace>> spaces;
    {
        Common::AutoLock hold(m_DataLock);
        table.swap(m_DataTable);
        displaced.swap(m_DisplacedData);
        spaces.swap(m_ElementSpaces);
    }
    // Out of the directory first: a concurrent close of one of them now finds nothing to close.
    for (const auto& entry : table)
        entry.second->internalClose();
    for (const Common::SmartPtr<Data>& data : displaced)
        data->internalClose();
    for (const Common::SmartPtr<ElementSpace>& space : spaces)
        space->internalClose(status);
}

// Does nothing for a procedure that is no longer listed, so a second close, or one that comes
// after closeProcedures, is harmless. The procedure lock is released before the engine lock is
// taken because closeProcedures takes them in the opposite order, and holding both here could
// deadlock.
void Session::closeProcedure(Procedure* procedure)
{
    LOG4CXX_TRACE(logger(), "closeProcedure");
    Common::SmartPtr<Procedure> closing;
    {
        Common::AutoLock hold(m_ProcedureLock);
        auto found =
            std::find_if(m_Procedures.begin(), m_Procedures.end(),
                         [procedure](const Common::SmartPtr<Procedure>& entry) { return entry.get() == procedure; });
        if (found == m_Procedures.end())
            return;
        // This reference keeps the procedure alive after the erase, up to its name in the last log
        // line.
        closing = *found;
        m_Procedures.erase(found);
    }
    RAPI::Status status;
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        if (m_Velmo)
            closing->internalClose(status);
        else
        {
            LOG4CXX_DEBUG(logger(), "Velmo already closed "
                                        << "m_Velmo->ProcedureHandleDelete(handle)");
            closing->deactivate();
        }
    }
    if (status.flags != 0)
    {
        // There is no status argument to return a failure in, so it goes to the client's callback.
        // The pointer is copied under its lock and called after release, as close may clear the
        // member at the same moment.
        Common::SmartPtr<RAPI::ISessionCallback> callback;
        {
            Common::AutoLock state(m_CallBackLock);
            callback = m_CallBack;
        }
        if (callback)
            callback->onStatusMessage(status);
        else
            LOG4CXX_WARN(logger(), "no callback for the failure of closing procedure '" << procedure->getName() << "'");
    }
}

void Session::closeProcedures(RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "closeProcedures");
    std::vector<Common::SmartPtr<Procedure>> procedures;
    {
        Common::AutoLock hold(m_ProcedureLock);
        procedures.swap(m_Procedures);
    }
    for (const Common::SmartPtr<Procedure>& procedure : procedures)
        procedure->internalClose(status);
}

// The engine must be open, as the pointer is not tested here. The installed function is static and
// gets no session, which is why interruptCallback has to ask Procedure for the one that is
// running.
int Session::registerInterruptHandler()
{
    LOG4CXX_TRACE(logger(), "register InterruptHandler");
    return m_Velmo->InterruptCallbackInstall(&Session::interruptCallback);
}

int Session::unregisterInterruptHandler()
{
    LOG4CXX_TRACE(logger(), "unregister InterruptHandler");
    return m_Velmo->InterruptCallbackInstall(nullptr);
}

int Session::interruptCallback(int argument)
{
    const Common::SmartPtr<Procedure> active = Procedure::getActiveProcedure();
    if (!active)
    {
        LOG4CXX_WARN(logger(), "__InterruptCallback: no active procedure");
        return 1;
    }
    return active->onInterrupt(argument);
}

// The running procedure may belong to another session, and this one must not stop or cancel it.
Common::SmartPtr<Procedure> Session::activeProcedure() const
{
    Common::SmartPtr<Procedure> active = Procedure::getActiveProcedure();
    if (active && !active->belongsTo(this))
        return nullptr;
    return active;
}

void Session::stopActiveProcedure(const char* doing)
{
    if (const Common::SmartPtr<Procedure> active = activeProcedure())
    {
        LOG4CXX_WARN(logger(), "procedure '" << active->getName() << "' is still running, " << doing << " ...");
        active->stopRun();
    }
}

void Session::startFlushQueue()
{
    Common::AutoLock hold(m_FlushQueueLock);
    // One queue per session, also when a second project open is asked for; none once a close has
    // stopped it, which it does without the state lock.
    if (m_FlushQueue || m_Closed)
        return;
    // Stored only after it has started, so if the start throws, the member stays empty and a later
    // open can try again.
    std::shared_ptr<FlushQueue> queue(new FlushQueue(m_EngineLock, *this));
    queue->start();
    m_FlushQueue = std::move(queue);
}

// Taking the queue out under the lock lets just one caller stop it, so close, closeProject and the
// destructor can each call this. The stop itself runs without the lock, which keeps addFlush from
// waiting for it.
void Session::stopFlushQueue()
{
    std::shared_ptr<FlushQueue> queue;
    {
        Common::AutoLock hold(m_FlushQueueLock);
        queue.swap(m_FlushQueue);
    }
    if (queue)
        queue->stop();
}

// Returns false when there is no queue, and the flusher then still belongs to the caller. The
// shared pointer copied under the lock keeps the queue alive while the flusher is added, even if
// stopFlushQueue takes it out meanwhile.
bool Session::addFlush(std::unique_ptr<Flusher>& flusher)
{
    std::shared_ptr<FlushQueue> queue;
    {
        Common::AutoLock hold(m_FlushQueueLock);
        queue = m_FlushQueue;
    }
    if (!queue)
        return false;
    queue->addFlush(std::move(flusher));
    return true;
}

// The close lock makes a second caller wait until the first has finished with the engine, and then
// it returns at once. The order matters: mark as closed so that no new flush queue starts, stop
// the queue, close the engine, drop the callback, cancel the heartbeats, and leave the server
// last.
void Session::close(RAPI::Status& status)
{
    LOG4CXX_INFO(logger(), "close");
    Common::SmartPtr<ZERB::IHeartbeatMonitor> monitor;
    {
        Common::AutoLock closing(m_CloseLock);
        {
            Common::AutoLock state(m_StateLock);
            if (m_Closed)
                return;
            m_Closed = true;
        }
        // First, and without the engine lock (the write in progress needs it to finish) or the
        // state lock (its confirmation may wait for the client's room that long).
        stopFlushQueue();
        Common::AutoLock state(m_StateLock);
        // After a timeout the callback, the monitor and the server stay as they are, because the
        // process is about to be ended. m_Closed also stays set, so a further close does nothing.
        if (!closeEngine(status))
            return;
        {
            Common::AutoLock hold(m_CallBackLock);
            m_CallBack = nullptr;
        }
        monitor = m_HeartbeatMonitor;
        m_HeartbeatMonitor = nullptr;
    }
    // Cancelling waits for a heartbeat in progress, whose report may wait for the server's lock:
    // never under the state lock, which a thread holding the server's lock may be waiting for.
    if (monitor)
        monitor->cancel();
    detachFromServer();
}

// Returns false only when the time ran out. It runs with the close and state locks held, so work
// on the sleeper thread must not take either of them, or this wait would last until the deadline.
bool Session::closeEngine(RAPI::Status& status)
{
    if (m_CloseTimeout == -1)
    {
        LOG4CXX_DEBUG(logger(), "uninitializing VELMO on local thread");
        uninitVelmo(status);
        return true;
    }
    LOG4CXX_DEBUG(logger(), "uninitializing VELMO on sleeper thread");
    std::unique_ptr<SleeperCell> cell(new SleeperCell(this));
    cell->start();
    // Widened to 64 bits before multiplying: a timeout of 2148 gives 2148000000, which is already
    // more than a 32-bit int can hold.
    const Common::Time deadline = Common::Time::Now() + static_cast<int64_t>(m_CloseTimeout) * 1000000;
    if (!cell->awaitDone(deadline))
    {
        status.flags = 1;
        RAPI::StatusMessage message;
        message.code = VelmoBadRequest;
        message.message = kCloseTimedOut;
        status.messages.push_back(message);
        LOG4CXX_ERROR(logger(), kCloseTimedOut);
        (new KillerThread(kKillDelayMs))->start();
        // Its thread is still closing the engine; the process ends before it could be joined.
        cell.release();
        return false;
    }
    LOG4CXX_DEBUG(logger(), "gracefully closed VELMO on sleeper thread");
    return true;
}

void Session::terminate()
{
    LOG4CXX_TRACE(logger(), "terminate");
    if (const Common::SmartPtr<Procedure> active = activeProcedure())
    {
        LOG4CXX_WARN(logger(), "procedure '" << active->getName() << "' is still running, cancelling ...");
        // Waits up to kProcedureStopMs for the run to end. If it does not, kill ends the process
        // and the rest of this method never runs.
        if (!active->cancelAndAwait(kProcedureStopMs))
        {
            LOG4CXX_FATAL(logger(), "exiting VELMO: killing running procedure.");
            kill();
        }
    }
    // Cleared before the close so that detachFromServer finds no server and does not call
    // removeSession on the one that is terminating this session.
    m_Server = nullptr;
    RAPI::Status status;
    try
    {
        close(status);
    }
    catch (...)
    {
        // The server terminates from paths that must finish: its wait and its deactivation.
        Common::logCaughtException(logger(), "terminate");
    }
}

void Session::kill()
{
    LOG4CXX_FATAL(logger(), "kill");
    ::kill(::getpid(), SIGKILL);
    // The signal may be handled on another thread first; waiting here makes sure that no caller
    // goes on after kill.
    for (;;)
        ::pause();
}

// The counterpart of the open that takes an engine: it closes the children and the project but
// leaves the engine loaded, and drops any errors. The running procedure and the flush queue are
// stopped before the locks are taken, because both may need the engine lock to finish.
void Session::closeProject()
{
    LOG4CXX_INFO(logger(), "closeProject (for unittests)");
    stopActiveProcedure("stopping");
    stopFlushQueue();
    Common::AutoLock state(m_StateLock);
    Common::AutoLock engine(m_EngineLock.mutex());
    if (!m_Velmo)
        return;
    RAPI::Status dropped;
    closeDataChildren(dropped);
    closeProcedures(dropped);
    if (m_ProjectHandle != 0)
        m_Velmo->ProjectClose(m_ProjectHandle, q7ifc::False);
    m_Velmo = nullptr;
}

void Session::uninitVelmo(RAPI::Status& status)
{
    // A run needs the engine lock to end: never wait for it while holding the lock.
    stopActiveProcedure("stopping");
    Common::AutoLock engine(m_EngineLock.mutex());
    if (!m_Velmo)
        return;
    if (m_ProjectHandle != 0)
    {
        // Children go before the project, while their handles still mean something to the engine.
        // A failing ProjectClose is recorded in status but does not stop the unloading.
        closeDataChildren(status);
        closeProcedures(status);
        if (!m_Velmo->ProjectClose(m_ProjectHandle, q7ifc::False))
        {
            LOG4CXX_ERROR(logger(), "m_Velmo->ProjectClose(m_ProjectHandle, q7ifc::False)");
            getLastVelmoError(m_Velmo, kClassName, m_ObjectName.c_str(), status);
        }
        m_ProjectHandle = 0;
    }
    if (!m_Adapter.m_Interface)
        throw std::runtime_error("interface not loaded");
    m_Adapter.unloadVelmo();
    m_Velmo = nullptr;
}

// Null while no engine is open. The pointer can be relied on only while the engine lock is held,
// since closing unloads the engine and clears the pointer under that lock.
q7ifc::IVelmo* Session::getVelmo() const
{
    return m_Velmo;
}

// 0 until a project has been opened, afterwards between 4 and 16 MiB.
int Session::getMaxTransmitSize() const
{
    return m_MaxTransmitSize;
}

ThreadState& Session::getEngineLock()
{
    return m_EngineLock;
}

// The exchange lets one caller at most get the server, so the session is removed once. The server
// may drop its reference during the call, so nothing here touches the session afterwards.
void Session::detachFromServer()
{
    if (Server* server = m_Server.exchange(nullptr))
        server->removeSession(this);
}

} // namespace q7rapilib
