// The test plug-in whose project close is slow or fails, as the project's command line asks:
// "--close-delay-ms=<n>" makes ProjectClose take n milliseconds first, "--close-fails" makes it
// fail with engine code 77 "project is locked by another user". Everything else is the in-memory
// engine's.
#include "q7uco_ifc_export.h"

#include "MockVelmo/VelmoInterface.h"

#include "Common/PlatformThread.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const int kCloseFailureCode = 77;
const char* const kCloseFailureText = "project is locked by another user";

class TroubleEngine : public MockVelmo::VelmoInterface
{
public:
    ~TroubleEngine() noexcept(false) override
    {
        // Nothing may throw out of an unload, and the engine refuses to go with a project open.
        try
        {
            MockVelmo::VelmoInterface::ProjectClose(ProjectHandle, q7ifc::False);
        }
        catch (...)
        {
        }
    }

    int ServerProjectOpen(char* commandLine, int* projectHandle) override
    {
        const std::string text = commandLine ? commandLine : "";
        const std::string delay = "--close-delay-ms=";
        const size_t at = text.find(delay);
        m_CloseDelayMs = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + delay.size());
        m_CloseFails = text.find("--close-fails") != std::string::npos;
        return MockVelmo::VelmoInterface::ServerProjectOpen(commandLine, projectHandle);
    }

    int ProjectClose(int projectHandle, int flag) override
    {
        Common::PlatformThread::Sleep(m_CloseDelayMs);
        if (m_CloseFails)
        {
            m_CloseFailed = true;
            return 0;
        }
        return MockVelmo::VelmoInterface::ProjectClose(projectHandle, flag);
    }

    int APILastError(int* code, char* message) override
    {
        if (!m_CloseFailed)
            return MockVelmo::VelmoInterface::APILastError(code, message);
        m_CloseFailed = false;
        *code = kCloseFailureCode;
        std::strcpy(message, kCloseFailureText);
        return 1;
    }

private:
    int m_CloseDelayMs = 0;
    bool m_CloseFails = false;
    bool m_CloseFailed = false;
};

} // namespace

extern "C" Q7UCO_IFC_EXPORT q7ifc::IVelmo* getInterface()
{
    static TroubleEngine engine; // created on the first call, once
    return &engine;
}
