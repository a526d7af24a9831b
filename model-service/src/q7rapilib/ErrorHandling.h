// How remote model operations report problems: appended to the RAPI::Status the client sent, in
// one text format for every class of the service, and written to the log "q7rapilib.ErrorHandling".
#pragma once

#include "RAPI/rapiRec.h"

namespace q7ifc {
class IVelmo;
}

namespace q7rapilib {

// The values of RAPI::StatusMessage::code. 0, 1, 4 and 6 are not used.
enum VelmoMessageCode
{
    VelmoWarning = 2,
    VelmoTypeError = 3,
    VelmoEngineError = 5,
    VelmoEngineError201 = 7,
    VelmoBadRequest = 8
};

// The engine's number for "no next value": the end of a set's elements or of an identifier's
// values, not a failure.
constexpr int kEngineNoNextValue = 124;

// Appends the message className + " " + objectName + ": error " + engineCode + ": " + text with
// code, logs it at ERROR and sets the flags to 1. engineCode is 0 for errors that are not the
// engine's. Earlier messages are kept. The texts must not be null. Touches only status: no lock.
void setError(RAPI::Status& status, int engineCode, const char* className, const char* objectName, const char* text,
              VelmoMessageCode code);

// Appends className + " " + objectName + ": warning: " + text with code 2, logs it at WARN and
// sets the flags to 0: a warning marks the operation as done.
void setWarning(RAPI::Status& status, const char* className, const char* objectName, const char* text);

// Appends the engine's last error as an error message: code 7 for the engine's number 201, code 5
// for any other number. A number of 0 adds nothing (only a WARN line), so the status stays as it
// was. An exception out of the engine becomes a code 5 message with its text, never the caller's
// problem. REQUIRES: the session's engine lock is held, right after an engine call returned 0.
void getLastVelmoError(q7ifc::IVelmo* engine, const char* className, const char* objectName, RAPI::Status& status);
// As getLastVelmoError, where quietNumber too adds nothing: a number that marks an expected end
// (no further value) rather than a failure. Answers the engine's number, -1 when it could not be
// read. REQUIRES: as getLastVelmoError.
int getLastVelmoErrorExcept(q7ifc::IVelmo* engine, int quietNumber, const char* className, const char* objectName,
                            RAPI::Status& status);

} // namespace q7rapilib
