#include "q7rapilib/Session.h"

#include "q7rapilib/ErrorHandling.h"
#include "q7rapilib/KillerThread.h"
#include "q7rapilib/Server.h"
#include "q7rapilib/SleeperCell.h"

#include "q7ifc/IVelmo.h"

#include "RAPI/rapiIds.h"
#include "RAPI/rapiStub.h"

#include "ZERB/ICore.h"
#include "ZERB/IHeartbeatMonitor.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"

#include "Common/Logging.h"
#include "Common/Time.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

namespace q7rapilib {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("q7rapilib.Session");
    return instance;
}

const char* const kClassName = "Session";
const char* const kCloseTimedOut =
    "project did not close within specified amount of time, VELMO process will be killed";
const int kKillDelayMs = 2000;

// The engine's command line quotes the project name; a quote or a control character in it would
// let a client add engine options through the name.
bool unfitForCommandLine(const std::string& projectName)
{
    for (unsigned char c : projectName)
        if (c == '"' || c < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

Session::Session(Server* server, RAPI::ISessionCallback* callback, int closeTimeout)
    : m_Velmo(nullptr), m_Server(server), m_CallBack(callback), m_Closed(false), m_ProjectHandle(0),
      m_MaxTransmitSize(0), m_CloseTimeout(closeTimeout)
{
    LOG4CXX_TRACE(logger(), "ctor");
    if (auto* stub = dynamic_cast<RAPI::SessionCallbackStub*>(callback))
        m_HeartbeatMonitor = server->getCore()->addHeartbeatMonitor(stub, stub->getRemoteObject(), server, this);
}

Session::Session(ZERB::ICore* core)
    : m_Velmo(nullptr), m_Server(nullptr), m_Closed(false), m_ProjectHandle(0), m_MaxTransmitSize(0),
      m_CloseTimeout(-1)
{
    LOG4CXX_TRACE(logger(), "ctor(for unittests)");
    core->activate(this, nullptr, 0);
}

Session::~Session() noexcept
{
    LOG4CXX_TRACE(logger(), "dtor");
}

void Session::openProject(char const* projectName, RAPI::SessionOptions const& options, RAPI::Status& status)
{
    openNamedProject(projectName ? projectName : "", options, status);
}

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
    LOG4CXX_INFO(logger(), "openProject('" << projectName << "')");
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
    if (refuseMaxTransmitSize(options.MaxTransmitSize, projectName.c_str(), status))
        return;
    status.flags = 0;

    const std::string text = "\"" + projectName + "\" --as-server " + options.VelmoCommandline;
    std::vector<char> commandLine(text.begin(), text.end());
    commandLine.push_back('\0');
    Common::AutoLock engine(m_EngineLock.mutex());
    m_ObjectName = projectName;
    if (!m_Velmo)
    {
        LOG4CXX_DEBUG(logger(), "Velmo already closed "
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
    m_ProjectHandle = handle;
}

void Session::openProject(q7ifc::IVelmo* engine, RAPI::SessionOptions const& options, RAPI::Status& status)
{
    LOG4CXX_INFO(logger(), "openProject (for unittests)");
    Common::AutoLock state(m_StateLock);
    if (refuseMaxTransmitSize(options.MaxTransmitSize, "unittest", status))
        return;
    char commandLine[] = "--as-server";
    Common::AutoLock hold(m_EngineLock.mutex());
    m_Velmo = engine;
    int handle = 0;
    if (!m_Velmo->ServerProjectOpen(commandLine, &handle))
    {
        LOG4CXX_ERROR(logger(), "m_Velmo->ServerProjectOpen( const_cast<char*>(\"--as-server\"), &m_ProjectHandle)");
        getLastVelmoError(m_Velmo, kClassName, "unittest", status);
        return;
    }
    m_ProjectHandle = handle;
}

bool Session::refuseMaxTransmitSize(int maxTransmitSize, const char* objectName, RAPI::Status& status)
{
    m_MaxTransmitSize = maxTransmitSize;
    // Every transfer block is sized from it; below 4 a set block holds no element and a transfer
    // would never end.
    if (maxTransmitSize == 0)
        setError(status, 0, kClassName, objectName, "MaxTransmitSize cannot be zero", VelmoBadRequest);
    else if (maxTransmitSize < 4)
        setError(status, 0, kClassName, objectName, "MaxTransmitSize must be at least 4", VelmoBadRequest);
    else
        return false;
    return true;
}

RAPI::IData* Session::getData(std::string& Name, int& /*type*/, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getData (" << Name << ")");
    Common::AutoLock engine(m_EngineLock.mutex());
    if (m_Velmo)
        setError(status, 0, kClassName, m_ObjectName.c_str(), "data objects are not served", VelmoBadRequest);
    return nullptr;
}

RAPI::IProcedure* Session::getProcedure(std::string& Name, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getProcedure( " << Name << ")");
    Common::AutoLock engine(m_EngineLock.mutex());
    if (m_Velmo)
        setError(status, 0, kClassName, m_ObjectName.c_str(), "procedures are not served", VelmoBadRequest);
    return nullptr;
}

RAPI::IElementSpace* Session::getElementSpace(char const* elementSpaceName, RAPI::IElementSpaceCallBack* /*esCallBack*/,
                                              RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getElementSpace(" << (elementSpaceName ? elementSpaceName : "") << ")");
    Common::AutoLock engine(m_EngineLock.mutex());
    if (m_Velmo)
        setError(status, 0, kClassName, m_ObjectName.c_str(), "element spaces are not served", VelmoBadRequest);
    return nullptr;
}

void Session::getChanged(std::vector<RAPI::DataChange>& /*ChangedData*/,
                         std::vector<std::string>& /*ChangedElementSpaces*/, RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "getChanged");
    status.flags = 0;
}

void Session::closeAllData(RAPI::Status& /*status*/)
{
    LOG4CXX_INFO(logger(), "closeAllData");
}

void Session::close(RAPI::Status& status)
{
    LOG4CXX_INFO(logger(), "close");
    Common::SmartPtr<ZERB::IHeartbeatMonitor> monitor;
    {
        Common::AutoLock state(m_StateLock);
        if (m_Closed)
            return;
        m_Closed = true;
        if (!closeEngine(status))
            return;
        m_CallBack = nullptr;
        monitor = m_HeartbeatMonitor;
        m_HeartbeatMonitor = nullptr;
    }
    // Cancelling waits for a heartbeat in progress, whose report may wait for the server's lock:
    // never under the state lock, which a thread holding the server's lock may be waiting for.
    if (monitor)
        monitor->cancel();
    detachFromServer();
}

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
    for (;;)
        ::pause();
}

void Session::closeProject()
{
    LOG4CXX_INFO(logger(), "closeProject (for unittests)");
    Common::AutoLock state(m_StateLock);
    Common::AutoLock engine(m_EngineLock.mutex());
    if (!m_Velmo)
        return;
    if (m_ProjectHandle != 0)
        m_Velmo->ProjectClose(m_ProjectHandle, q7ifc::False);
    m_Velmo = nullptr;
}

void Session::uninitVelmo(RAPI::Status& status)
{
    Common::AutoLock engine(m_EngineLock.mutex());
    if (!m_Velmo)
        return;
    if (m_ProjectHandle != 0)
    {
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

q7ifc::IVelmo* Session::getVelmo() const
{
    return m_Velmo;
}

int Session::getMaxTransmitSize() const
{
    return m_MaxTransmitSize;
}

ThreadState& Session::getEngineLock()
{
    return m_EngineLock;
}

void Session::detachFromServer()
{
    if (Server* server = m_Server.exchange(nullptr))
        server->removeSession(this);
}

} // namespace q7rapilib
