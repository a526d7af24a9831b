#include "q7rapilib/ErrorHandling.h"

#include "q7ifc/IVelmo.h"
#include "q7ifc/TextCopy.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"

#include <exception>
#include <string>

namespace q7rapilib {

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.ErrorHandling")

void append(RAPI::Status& status, int code, const std::string& message)
{
    RAPI::StatusMessage entry;
    entry.code = code;
    entry.message = message;
    status.messages.push_back(entry);
}

} // namespace

void setError(RAPI::Status& status, int engineCode, const char* className, const char* objectName, const char* text,
              VelmoMessageCode code)
{
    const std::string message =
        std::string(className) + " " + objectName + ": error " + std::to_string(engineCode) + ": " + text;
    append(status, code, message);
    // Names and texts in it may be a peer's; the client gets them as they are.
    LOG4CXX_ERROR(logger(), Common::Redaction::escapeForLog(message));
    status.flags = 1;
}

void setWarning(RAPI::Status& status, const char* className, const char* objectName, const char* text)
{
    const std::string message = std::string(className) + " " + objectName + ": warning: " + text;
    append(status, VelmoWarning, message);
    LOG4CXX_WARN(logger(), Common::Redaction::escapeForLog(message));
    status.flags = 0;
}

void getLastVelmoError(q7ifc::IVelmo* engine, const char* className, const char* objectName, RAPI::Status& status)
{
    getLastVelmoErrorExcept(engine, 0, className, objectName, status);
}

int getLastVelmoErrorExcept(q7ifc::IVelmo* engine, int quietNumber, const char* className, const char* objectName,
                            RAPI::Status& status)
{
    int number = 0;
    char text[q7ifc::LastErrorBufferSize];
    text[0] = '\0';
    try
    {
        engine->APILastError(&number, text);
    }
    catch (const std::exception& e)
    {
        // The engine lock is held by a guard, so only the report is at stake: the client still
        // learns that the call failed.
        setError(status, 0, className, objectName, e.what(), VelmoEngineError);
        return -1;
    }
    catch (...)
    {
        setError(status, 0, className, objectName, "unknown exception while reading the engine's last error",
                 VelmoEngineError);
        return -1;
    }
    if (number == 0)
    {
        // Kept as the engine reports it, but a failure that leaves a successful status deserves a
        // trace.
        LOG4CXX_WARN(logger(), className << " " << Common::Redaction::escapeForLog(objectName)
                                         << ": engine call failed without an error code");
        return 0;
    }
    if (number == quietNumber)
        return number;
    // The engine promises a terminated text; a broken one must not run past the buffer.
    text[sizeof(text) - 1] = '\0';
    setError(status, number, className, objectName, text, number == 201 ? VelmoEngineError201 : VelmoEngineError);
    return number;
}

} // namespace q7rapilib
