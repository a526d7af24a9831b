// The engine interface: the one seam between the model service and the modelling engine.
#pragma once

#include "q7ifc/VelmoOperations.h"

#include <cstddef>
#include <cstring>

namespace q7ifc {

// A value passed to or from the engine; the caller owns it (arrays of it are plain arrays). The
// caller picks the form from the identifier's type and storage. The string form is Length and
// String: on input to a read, Length is the size of the buffer at String including its terminating
// zero; on return it is the whole value's length plus one, whatever the buffer size, and at most the
// input Length bytes have been written (the text is cut, perhaps without terminator, when the
// returned Length is larger: read again with a buffer of that size). On input to a write, Length is
// the text's length plus one.
union Value
{
    double Double;
    int Int;
    struct
    {
        int Length; // shares its storage with Int and the start of Double
        char* String;
    };

    // Every byte starts zero (a null text pointer): a value-initialised union sets only its first
    // member, and some compilers then leave the text pointer as it was, which an engine reading
    // the string form would follow.
    Value() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(Value)); }
};

// A name or label result, with the same Length rule as the string form of Value.
struct StringRecord
{
    int Length;
    char* String;
};

// The engine passes arrays of Value unchanged, so the layout is part of the contract.
static_assert(sizeof(Value) == 16, "q7ifc::Value is 16 bytes");
static_assert(offsetof(Value, Length) == 0 && offsetof(Value, Int) == 0 && offsetof(Value, Double) == 0,
              "Length, Int and Double overlay");
static_assert(offsetof(Value, String) == 8, "the text pointer follows Length");
static_assert(sizeof(StringRecord) == 16 && offsetof(StringRecord, String) == 8, "q7ifc::StringRecord layout");

// The flag the service passes to ProjectClose.
constexpr int False = 0;

// Every operation returns 1 on success and 0 on failure; after a failure APILastError tells code
// and text. No operation throws. Not safe for concurrent calls: every caller holds the session's
// engine lock across each call and across each failing call together with its APILastError. The
// operations, their order (a binary contract with the plug-in) and their arguments are those of
// Q7IFC_VELMO_OPERATIONS.
class IVelmo
{
public:
    // Called by the engine from time to time, on the thread inside ProcedureRun, while a procedure
    // runs; a nonzero result asks it to stop the procedure. It must neither take the engine lock nor
    // call the engine.
    typedef int (*InterruptCallback)(int);

#define Q7IFC_DECLARE_OPERATION(number, name, parameters, arguments) virtual int name parameters = 0;
    Q7IFC_VELMO_OPERATIONS(Q7IFC_DECLARE_OPERATION)
#undef Q7IFC_DECLARE_OPERATION

    // May throw: an engine that must not be destroyed in its current state says so (the mock engine
    // with a project still open).
    virtual ~IVelmo() noexcept(false) {}
};

} // namespace q7ifc
