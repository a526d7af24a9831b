// The engine adapter: the engine interface on the engine library's C functions.
#pragma once

#include "q7ifc/BaseConverter.h"
#include "q7ifc/IVelmo.h"

namespace q7ifc {

// Forwards each operation of IVelmo to its function of libvelmo3, converting text between the
// interface's UTF-8 and the engine's wide text (UTF-32). One per process, owned by the plug-in
// (getInterface); it lives until the plug-in is unloaded. The derivation is virtual and IVelmo has
// no data, so the adapter and its interface share one address.
//
// No lock: the converters keep state between calls, so calls must not overlap; callers serialise
// every call, and a failing call together with the APILastError that follows it. Nothing throws
// across IVelmo.
//
// Every operation returns its engine function's result unchanged. The one failure of the adapter's
// own: a text argument or text value that does not convert to wide text (malformed UTF-8, or no
// memory) never reaches the engine, not even cut. The operation then calls nothing and returns 0,
// and APILastError reports code -1 with the converter's text ("malformed character" or
// "unexpected conversion result", "not enough memory"), until the next operation. Text results
// are written into the caller's record whatever the engine answered (see OutputVelmoValue).
class Velmo3Uco : public virtual IVelmo
{
public:
    Velmo3Uco();
    ~Velmo3Uco() override;
    Velmo3Uco(const Velmo3Uco&) = delete;
    Velmo3Uco& operator=(const Velmo3Uco&) = delete;

#define Q7IFC_DECLARE_OPERATION(number, name, parameters, arguments) int name parameters override;
    Q7IFC_VELMO_OPERATIONS(Q7IFC_DECLARE_OPERATION)
#undef Q7IFC_DECLARE_OPERATION

    // The engine's error list and execution interrupt: not part of IVelmo, and nothing calls them.
    // The text operations hand out a text of their own, overwritten by their next call and freed
    // when the plug-in is unloaded; they throw std::runtime_error when the engine's text does not
    // convert (the text then holds what converted, zero bytes after it). ErrorRaise refuses a text
    // that does not convert as the interface's operations do.
    virtual int ErrorStatus();
    virtual int ErrorCount();
    virtual const char* ErrorMessage(int error);
    virtual int ErrorSeverity(int error);
    virtual const char* ErrorCode(int error);
    virtual const char* ErrorCategory(int error);
    virtual int ErrorNumberOfLocations(int error);
    virtual const char* ErrorFilename(int error);
    virtual const char* ErrorNode(int error, int location);
    virtual const char* ErrorAttributeName(int error, int location);
    virtual int ErrorLine(int error, int location);
    virtual int ErrorColumn(int error);
    virtual int ErrorDelete(int error);
    virtual int ErrorClear();
    virtual int ErrorRaise(int severity, const char* message, const char* detail);
    virtual int ExecutionInterrupt();

private:
    // Runs one operation that converts text: forgets an earlier failure, and turns a failure to
    // prepare the engine's text (thrown before the engine is called) into result 0 and the failure
    // APILastError reports.
    template <class Operation>
    int convertingText(Operation operation) noexcept;

    utf82uni_t m_Input;
    uni2utf8_t m_Output;
    // The adapter's own last failure, a fixed text; null when the engine's last error stands.
    const char* m_Failure;
};

} // namespace q7ifc
