/*
 * Carries the adapter's operations over to the engine's C functions. Numbers and handles go
 * straight through; texts are converted by temporary wrappers that live inside convertingText,
 * which turns an exception into the result 0 and a text in m_Failure. APILastError reports that
 * text while it is set and asks the engine otherwise, so an operation clears m_Failure before it
 * does its work. The functions on the engine's error list leave m_Failure alone, except
 * ErrorRaise. The two converters are shared by the whole object, so calls that convert must not
 * overlap.
 */
#include "q7ifc/Velmo3Uco.h"

#include "ProductVersion/Info.h"
#include "q7ifc/InputVelmoText.h"
#include "q7ifc/InputVelmoValueArray.h"
#include "q7ifc/OutputVelmoValue.h"
#include "q7ifc/OutputVelmoValueArray.h"
#include "q7ifc/TextCopy.h"
#include "velmo3/VelmoAPI.h"

#include <cstddef>
#include <cwchar>
#include <new>
#include <string>

namespace q7ifc {

// Numeric records and procedure arguments pass to the engine as they are.
static_assert(sizeof(Value) == sizeof(VelmoValueW) && offsetof(Value, Length) == offsetof(VelmoValueW, Length) &&
                  offsetof(Value, String) == offsetof(VelmoValueW, Buffer),
              "q7ifc::Value has the layout of the engine's value record");

namespace {

// The engine code APILastError reports for a text the adapter refused.
const int ConversionFailureCode = -1;
// A string literal, because m_Failure keeps only the pointer and there may be no memory left to
// build a text.
const char* const NotEnoughMemory = "not enough memory";

// Relies on the layout check above: the engine works on the caller's own records, with no copy
// between.
VelmoValueW* unchanged(Value* value)
{
    return reinterpret_cast<VelmoValueW*>(value);
}

// The text of one of the error text operations: the engine's wide text converted into text.
const char* errorText(uni2utf8_t& converter, std::string& text, const wchar_t* wide)
{
    // A null from the engine becomes the empty text, so the caller gets a C string rather than
    // null. The pointer returned is into text and lasts until text is next changed.
    converter.convert(wide, wide ? std::wcslen(wide) : 0, text);
    return text.c_str();
}

} // namespace

// Units are counted as sizeof(wchar_t) bytes, so the name UTF32LE fits only a platform whose
// wchar_t is four bytes, little-endian.
Velmo3Uco::Velmo3Uco() : m_Input("UTF8", "UTF32LE"), m_Output("UTF32LE", "UTF8"), m_Failure(nullptr)
{
    ProductVersion::Info::instance();
}

Velmo3Uco::~Velmo3Uco() = default;

// Runs one operation that converts text. The wrappers inside the lambda are destroyed when it
// returns, so results are written back after the engine has answered and before this function
// returns the engine's value. If a wrapper cannot be built, the engine is not called, and 0 comes
// back with m_Failure set.
template <class Operation>
int Velmo3Uco::convertingText(Operation operation) noexcept
{
    m_Failure = nullptr;
    try
    {
        return operation();
    }
    catch (const ConversionError& error)
    {
        m_Failure = error.text();
    }
    catch (...)
    {
        m_Failure = NotEnoughMemory; // the only other failure on the way: a buffer not allocated
    }
    return 0;
}

// Numbers, handles and arrays of them: the engine function of the same name and arguments.
#define Q7UCO_FORWARD(result, name, parameters, arguments)                                                             \
    int Velmo3Uco::name parameters                                                                                     \
    {                                                                                                                  \
        m_Failure = nullptr;                                                                                           \
        return Velmo##name arguments;                                                                                  \
    }
// The list macro expands the pattern above once per entry, gluing the prefix Velmo to the
// operation's name. An entry added there also needs a matching declaration in the class.
VELMO3_PLAIN_FUNCTIONS(Q7UCO_FORWARD)
#undef Q7UCO_FORWARD

int Velmo3Uco::ProjectClose(int projectHandle, int flag)
{
    m_Failure = nullptr;
    return VelmoProjectClose(projectHandle, flag);
}

// The N and S operations of a stem share one engine function: N hands on the caller's records
// (numbers), S converts them as text.

int Velmo3Uco::AttributeDefaultN(int handle, Value* value)
{
    m_Failure = nullptr;
    return VelmoAttributeDefaultW(handle, unchanged(value));
}

int Velmo3Uco::ValueSearchN(int handle, int* tuple, Value* value)
{
    m_Failure = nullptr;
    return VelmoValueSearchW(handle, tuple, unchanged(value));
}

int Velmo3Uco::ValueNextN(int handle, int* tuple, Value* value)
{
    m_Failure = nullptr;
    return VelmoValueNextW(handle, tuple, unchanged(value));
}

int Velmo3Uco::ValueNextMultiN(int handle, int* count, int* tuples, Value* values)
{
    m_Failure = nullptr;
    return VelmoValueNextMultiW(handle, count, tuples, unchanged(values));
}

int Velmo3Uco::ValueRetrieveN(int handle, int* tuple, Value* value)
{
    m_Failure = nullptr;
    return VelmoValueRetrieveW(handle, tuple, unchanged(value));
}

int Velmo3Uco::ValueAssignN(int handle, int* tuple, Value* value)
{
    m_Failure = nullptr;
    return VelmoValueAssignW(handle, tuple, unchanged(value));
}

int Velmo3Uco::ValueAssignMultiN(int handle, int count, int* tuples, Value* values)
{
    m_Failure = nullptr;
    return VelmoValueAssignMultiW(handle, count, tuples, unchanged(values));
}

int Velmo3Uco::ProcedureRun(int handle, int* argumentTypes, Value* arguments, int* result)
{
    m_Failure = nullptr;
    return VelmoProcedureRunW(handle, argumentTypes, unchanged(arguments), result);
}

int Velmo3Uco::ProcedureAsyncRunCreate(int handle, int* argumentTypes, Value* arguments, int* request)
{
    m_Failure = nullptr;
    return VelmoProcedureAsyncRunCreateW(handle, argumentTypes, unchanged(arguments), request);
}

// Text results.

int Velmo3Uco::AttributeName(int handle, StringRecord* name)
{
    return convertingText([&] {
        OutputVelmoValue wide(m_Output, &name->Length, name->String);
        return VelmoAttributeNameW(handle, wide.get());
    });
}

int Velmo3Uco::AttributeDefaultS(int handle, Value* value)
{
    return convertingText([&] {
        OutputVelmoValue wide(m_Output, &value->Length, value->String);
        return VelmoAttributeDefaultW(handle, wide.get());
    });
}

int Velmo3Uco::AttributeGetUnit(int handle, StringRecord* unit)
{
    return convertingText([&] {
        // With Length 4 and the unit kg, the engine gets room for 4 wide characters and sets
        // Length 3; the caller receives 3 bytes, terminator included, and Length 3.
        OutputVelmoValue wide(m_Output, &unit->Length, unit->String);
        return VelmoAttributeGetUnitW(handle, wide.get());
    });
}

int Velmo3Uco::ValueSearchS(int handle, int* tuple, Value* value)
{
    return convertingText([&] {
        // A result that does not convert back sets no m_Failure: the write-back swallows that
        // error and the engine's return value stands.
        OutputVelmoValue wide(m_Output, &value->Length, value->String);
        return VelmoValueSearchW(handle, tuple, wide.get());
    });
}

int Velmo3Uco::ValueNextS(int handle, int* tuple, Value* value)
{
    return convertingText([&] {
        OutputVelmoValue wide(m_Output, &value->Length, value->String);
        return VelmoValueNextW(handle, tuple, wide.get());
    });
}

int Velmo3Uco::ValueNextMultiS(int handle, int* count, int* tuples, Value* values)
{
    return convertingText([&] {
        // The wrapper keeps the pointer count, not its value, and reads it again after the engine
        // call. Asked for 10 and left at 3, it writes back records 0 to 2.
        OutputVelmoValueArray wide(m_Output, values, count);
        return VelmoValueNextMultiW(handle, count, tuples, wide.get());
    });
}

int Velmo3Uco::ValueRetrieveS(int handle, int* tuple, Value* value)
{
    return convertingText([&] {
        // One character of two UTF-8 bytes read with Length 2 fills both bytes, leaves no
        // terminator and reports Length 3, the size for the next read.
        OutputVelmoValue wide(m_Output, &value->Length, value->String);
        return VelmoValueRetrieveW(handle, tuple, wide.get());
    });
}

int Velmo3Uco::SetElementToName(int handle, int element, StringRecord* label)
{
    return convertingText([&] {
        OutputVelmoValue wide(m_Output, &label->Length, label->String);
        return VelmoSetElementToNameW(handle, element, wide.get());
    });
}

int Velmo3Uco::SetOrdinalToName(int handle, int ordinal, StringRecord* label)
{
    return convertingText([&] {
        OutputVelmoValue wide(m_Output, &label->Length, label->String);
        return VelmoSetOrdinalToNameW(handle, ordinal, wide.get());
    });
}

// Text values in.

int Velmo3Uco::ValueAssignS(int handle, int* tuple, Value* value)
{
    return convertingText([&] {
        // An array of one, since a value's text is bounded by its Length rather than by a
        // terminator: Length 4 means 3 bytes of text, and Length 1 the empty text.
        InputVelmoValueArray wide(m_Input, value, 1);
        return VelmoValueAssignW(handle, tuple, wide.get());
    });
}

int Velmo3Uco::ValueAssignMultiS(int handle, int count, int* tuples, Value* values)
{
    return convertingText([&] {
        InputVelmoValueArray wide(m_Input, values, count);
        return VelmoValueAssignMultiW(handle, count, tuples, wide.get());
    });
}

// Text arguments in. Of two texts the second is converted first.

int Velmo3Uco::AttributeSetUnit(int handle, char* unit, char* convention)
{
    return convertingText([&] {
        // Both wrappers must stand before the engine call, so a failure in either text leaves the
        // attribute's unit as it was.
        InputVelmoText wideConvention(m_Input, convention);
        InputVelmoText wideUnit(m_Input, unit);
        return VelmoAttributeSetUnitW(handle, wideUnit.get(), wideConvention.get());
    });
}

int Velmo3Uco::IdentifierHandleCreate(char* name, int* domains, int* slices, int flags, int* handle)
{
    return convertingText([&] {
        // When name does not convert, the engine is not called and handle keeps the caller's
        // value, so check the result before using it.
        InputVelmoText wide(m_Input, name);
        return VelmoIdentifierHandleCreateW(wide.get(), domains, slices, flags, handle);
    });
}

int Velmo3Uco::IdentifierHandleCreatePermuted(char* name, int* domains, int* slices, int* permutation, int flags,
                                              int* handle)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, name);
        return VelmoIdentifierHandleCreatePermutedW(wide.get(), domains, slices, permutation, flags, handle);
    });
}

int Velmo3Uco::SetElementNumber(int handle, char* label, int create, int* element, int* isCreated)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, label);
        return VelmoSetElementNumberW(handle, wide.get(), create, element, isCreated);
    });
}

int Velmo3Uco::SetAddElement(int handle, char* label, int* element)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, label);
        return VelmoSetAddElementW(handle, wide.get(), element);
    });
}

int Velmo3Uco::SetAddElementRecursive(int handle, char* label, int* element)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, label);
        return VelmoSetAddElementRecursiveW(handle, wide.get(), element);
    });
}

int Velmo3Uco::SetRenameElement(int handle, int element, char* label)
{
    return convertingText([&] {
        // The wrapper hands out a writable pointer to its own copy, so the caller's label is not
        // what the engine receives.
        InputVelmoText wide(m_Input, label);
        return VelmoSetRenameElementW(handle, element, wide.get());
    });
}

int Velmo3Uco::SetNameToElement(int handle, char* label, int* element)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, label);
        return VelmoSetNameToElementW(handle, wide.get(), element);
    });
}

int Velmo3Uco::SetNameToOrdinal(int handle, char* label, int* ordinal)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, label);
        return VelmoSetNameToOrdinalW(handle, wide.get(), ordinal);
    });
}

int Velmo3Uco::ProcedureHandleCreate(char* name, int* handle, int* argumentCount, int* argumentTypes)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, name);
        return VelmoProcedureHandleCreateW(wide.get(), handle, argumentCount, argumentTypes);
    });
}

int Velmo3Uco::APIPassMessage(int severity, char* message)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, message);
        return VelmoAPIPassMessageW(severity, wide.get());
    });
}

int Velmo3Uco::ProjectOpen(char* commandLine, int* projectHandle)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, commandLine);
        return VelmoProjectOpenW(wide.get(), projectHandle);
    });
}

int Velmo3Uco::ServerProjectOpen(char* commandLine, int* projectHandle)
{
    return convertingText([&] {
        InputVelmoText wide(m_Input, commandLine);
        return VelmoServerProjectOpenW(wide.get(), projectHandle);
    });
}

// The last error: the adapter's own while it stands, else the engine's.
int Velmo3Uco::APILastError(int* code, char* message)
{
    // Declared outside the try, so that when memory runs out after the engine has answered, its
    // result is still returned.
    int result = 0;
    try
    {
        // Reading the failure does not clear it: repeated calls give the same answer until an
        // operation resets it, and the engine is not asked meanwhile.
        if (m_Failure)
        {
            if (code)
                *code = ConversionFailureCode;
            copyLastErrorText(m_Failure, message);
            return 1;
        }
        std::wstring wide(VELMO_LAST_ERROR_SIZE, L'\0');
        result = VelmoAPILastErrorW(code, wide.data());
        std::string text;
        try
        {
            // The engine terminates its text within the buffer; one that did not is read no
            // further than the buffer.
            m_Output.convert(wide.data(), wcsnlen(wide.data(), wide.size()), text);
        }
        catch (const ConversionError& error)
        {
            text = error.text(); // the engine's code stands
        }
        copyLastErrorText(text, message);
    }
    catch (...)
    {
        // No memory for the text: the caller still reads a terminated one.
        if (message)
            *message = '\0';
    }
    return result;
}

// Takes no notice of its argument: the caller's pointer is left unwritten and the result is 0.
int Velmo3Uco::ProjectInterface(void**)
{
    m_Failure = nullptr;
    return 0;
}

// The error list and the execution interrupt.

int Velmo3Uco::ErrorStatus()
{
    // m_Failure is left alone here and in the list functions below up to ErrorRaise, so the error
    // list can be read without losing the adapter's own failure.
    return VelmoErrorStatus();
}

int Velmo3Uco::ErrorCount()
{
    return VelmoErrorCount();
}

const char* Velmo3Uco::ErrorMessage(int error)
{
    // Static, so the returned text outlives the call, until the next ErrorMessage on whichever
    // object. Each text function has its own string, so a message and a code can be held side by
    // side.
    static std::string text;
    return errorText(m_Output, text, VelmoErrorMessageW(error));
}

int Velmo3Uco::ErrorSeverity(int error)
{
    return VelmoErrorSeverity(error);
}

const char* Velmo3Uco::ErrorCode(int error)
{
    static std::string text;
    return errorText(m_Output, text, VelmoErrorCodeW(error));
}

const char* Velmo3Uco::ErrorCategory(int error)
{
    static std::string text;
    return errorText(m_Output, text, VelmoErrorCategoryW(error));
}

int Velmo3Uco::ErrorNumberOfLocations(int error)
{
    return VelmoErrorNumberOfLocations(error);
}

const char* Velmo3Uco::ErrorFilename(int error)
{
    static std::string text;
    return errorText(m_Output, text, VelmoErrorFilenameW(error));
}

const char* Velmo3Uco::ErrorNode(int error, int location)
{
    // One string serves every error and location: copy the node of one location before asking for
    // the next.
    static std::string text;
    return errorText(m_Output, text, VelmoErrorNodeW(error, location));
}

const char* Velmo3Uco::ErrorAttributeName(int error, int location)
{
    static std::string text;
    return errorText(m_Output, text, VelmoErrorAttributeNameW(error, location));
}

int Velmo3Uco::ErrorLine(int error, int location)
{
    return VelmoErrorLine(error, location);
}

int Velmo3Uco::ErrorColumn(int error)
{
    return VelmoErrorColumn(error);
}

int Velmo3Uco::ErrorDelete(int error)
{
    return VelmoErrorDelete(error);
}

int Velmo3Uco::ErrorClear()
{
    return VelmoErrorClear();
}

int Velmo3Uco::ErrorRaise(int severity, const char* message, const char* detail)
{
    return convertingText([&] {
        // A text that does not convert raises nothing in the engine; the reason is kept in
        // m_Failure instead, after the earlier failure has been cleared.
        InputVelmoText wideDetail(m_Input, detail);
        InputVelmoText wideMessage(m_Input, message);
        return VelmoErrorRaiseW(severity, wideMessage.get(), wideDetail.get());
    });
}

int Velmo3Uco::ExecutionInterrupt()
{
    // Uses neither the converters nor m_Failure, so it touches no state that a running operation
    // of the adapter works with.
    return VelmoExecutionInterrupt();
}

} // namespace q7ifc
