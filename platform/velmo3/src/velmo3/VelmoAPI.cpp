// The engine library's C functions: each runs one operation of the process's engine.
#include "velmo3/VelmoAPI.h"

#include "velmo3/Engine.h"

using velmo3::Engine;
using velmo3::EngineFailure;

namespace {

typedef Engine::Model Model;

// Throws inside Engine::run so that the refusal becomes the last error like any other failure: the
// caller gets 0 and then reads code 193, or the test option's code while one is set. The caller's
// output arguments are left untouched.
int notSupported()
{
    return Engine::run([](Engine&) -> int {
        throw EngineFailure(EngineFailure::NotSupported, "operation not supported by this engine");
    });
}

// The engine keeps no error list: its texts are empty and its counts 0.
const wchar_t* const noText = L"";

} // namespace

// Numbers and handles pass to the model operation of the same name unchanged.
#define VELMO3_DEFINE_PLAIN(result, name, parameters, arguments)                                                       \
    VELMO_API result Velmo##name parameters                                                                            \
    {                                                                                                                  \
        return Engine::run([&](Engine& engine) {                                                                       \
            return [&](auto... values) { return engine.call(&Model::name, values...); } arguments;                     \
        });                                                                                                            \
    }
// Each entry's parenthesised argument list is applied to the generic lambda, which forwards it to
// Engine::call. An operation the model only inherits has a member pointer of the base class, so
// call refuses it with NotSupported instead of running it.
VELMO3_PLAIN_FUNCTIONS(VELMO3_DEFINE_PLAIN)
#undef VELMO3_DEFINE_PLAIN

// --- Records that hold numbers, handles or text ---

VELMO_API int VelmoAttributeDefaultW(int handle, VelmoValueW* value)
{
    // For an identifier of strings, Length is the buffer size on entry and the full text length
    // plus one on return: "abc" read with Length 3 stores "ab" and a terminator and sets Length to
    // 4.
    return Engine::run([&](Engine& engine) { return engine.attributeDefault(handle, value); });
}

VELMO_API int VelmoValueSearchW(int handle, int* tuple, VelmoValueW* value)
{
    // Length is read before the model is called when the identifier holds strings, so the caller
    // sets it even when Buffer is null.
    return Engine::run([&](Engine& engine) { return engine.valueSearch(handle, tuple, value); });
}

VELMO_API int VelmoValueNextW(int handle, int* tuple, VelmoValueW* value)
{
    return Engine::run([&](Engine& engine) { return engine.valueNext(handle, tuple, value); });
}

VELMO_API int VelmoValueNextMultiW(int handle, int* count, int* tuples, VelmoValueW* values)
{
    // On entry count holds the number of records, and for strings each record needs its own
    // Length. Texts are written one by one after the model has advanced, so a failure part way
    // leaves earlier records filled.
    return Engine::run([&](Engine& engine) { return engine.valueNextMulti(handle, count, tuples, values); });
}

VELMO_API int VelmoValueRetrieveW(int handle, int* tuple, VelmoValueW* value)
{
    return Engine::run([&](Engine& engine) { return engine.valueRetrieve(handle, tuple, value); });
}

VELMO_API int VelmoValueAssignW(int handle, int* tuple, VelmoValueW* value)
{
    // A single assignment is a multiple one with count 1, so both share the same text conversion.
    return Engine::run([&](Engine& engine) { return engine.valueAssignMulti(handle, 1, tuple, value); });
}

VELMO_API int VelmoValueAssignMultiW(int handle, int count, int* tuples, VelmoValueW* values)
{
    // For strings, Length counts the terminator: Length 4 passes at most three characters. A null
    // Buffer or a Length below 2 assigns the empty text.
    return Engine::run([&](Engine& engine) { return engine.valueAssignMulti(handle, count, tuples, values); });
}

VELMO_API int VelmoProcedureRunW(int handle, int* argumentTypes, VelmoValueW* arguments, int* result)
{
    // The handle names a procedure, not an identifier, so no attribute type is looked up and the
    // records reach the model without text conversion.
    return Engine::run([&](Engine& engine) { return engine.procedureRun(handle, argumentTypes, arguments, result); });
}

VELMO_API int VelmoProcedureAsyncRunCreateW(int, int*, VelmoValueW*, int*)
{
    return notSupported();
}

// --- Wide text ---

VELMO_API int VelmoAttributeNameW(int handle, VelmoValueW* name)
{
    // With a null Buffer only Length is written, so a caller can ask for the size first and then
    // call again with a buffer of that many characters.
    return Engine::run([&](Engine& engine) { return engine.attributeName(handle, name); });
}

VELMO_API int VelmoAttributeSetUnitW(int, wchar_t*, wchar_t*)
{
    return notSupported();
}

VELMO_API int VelmoAttributeGetUnitW(int, VelmoValueW*)
{
    return notSupported();
}

VELMO_API int VelmoIdentifierHandleCreateW(wchar_t* name, int* domains, int* slices, int flags, int* handle)
{
    // The narrow name lives in a string local to withText, so the pointer is valid only until this
    // operation returns.
    return Engine::run([&](Engine& engine) {
        return engine.withText(name, [&](char* text) {
            return engine.call(&Model::IdentifierHandleCreate, text, domains, slices, flags, handle);
        });
    });
}

VELMO_API int VelmoIdentifierHandleCreatePermutedW(wchar_t*, int*, int*, int*, int, int*)
{
    return notSupported();
}

VELMO_API int VelmoSetElementNumberW(int handle, wchar_t* label, int create, int* element, int* isCreated)
{
    // The label is converted before the model is called, so a malformed one creates no element
    // even when create is set.
    return Engine::run([&](Engine& engine) {
        return engine.withText(label, [&](char* text) {
            return engine.call(&Model::SetElementNumber, handle, text, create, element, isCreated);
        });
    });
}

VELMO_API int VelmoSetAddElementW(int, wchar_t*, int*)
{
    return notSupported();
}

VELMO_API int VelmoSetAddElementRecursiveW(int, wchar_t*, int*)
{
    return notSupported();
}

VELMO_API int VelmoSetRenameElementW(int, int, wchar_t*)
{
    return notSupported();
}

VELMO_API int VelmoSetElementToNameW(int handle, int element, VelmoValueW* label)
{
    return Engine::run([&](Engine& engine) { return engine.setElementToName(handle, element, label); });
}

VELMO_API int VelmoSetOrdinalToNameW(int, int, VelmoValueW*)
{
    return notSupported();
}

VELMO_API int VelmoSetNameToElementW(int, wchar_t*, int*)
{
    return notSupported();
}

VELMO_API int VelmoSetNameToOrdinalW(int, wchar_t*, int*)
{
    return notSupported();
}

VELMO_API int VelmoProcedureHandleCreateW(wchar_t* name, int* handle, int* argumentCount, int* argumentTypes)
{
    // The output arguments are written only on success; when there are too many arguments, the
    // handle just created is deleted again before the failure is raised.
    return Engine::run(
        [&](Engine& engine) { return engine.procedureHandleCreate(name, handle, argumentCount, argumentTypes); });
}

VELMO_API int VelmoAPIPassMessageW(int, wchar_t*)
{
    return notSupported();
}

VELMO_API int VelmoAPILastErrorW(int* code, wchar_t* message)
{
    // Either argument may be null, but the code is reset all the same: asking for the text alone
    // loses the code, so read both in one call.
    return Engine::run([&](Engine& engine) { return engine.lastError(code, message); });
}

// --- Project ---

VELMO_API int VelmoProjectOpenW(wchar_t* commandLine, int* projectHandle)
{
    // The test code takes effect only after the model has opened the project, so it does not mask
    // the error of a first open that fails.
    return Engine::run([&](Engine& engine) { return engine.projectOpen(commandLine, projectHandle, false); });
}

VELMO_API int VelmoServerProjectOpenW(wchar_t* commandLine, int* projectHandle)
{
    // Differs from the plain open only in the model operation called; the options are read the
    // same way.
    return Engine::run([&](Engine& engine) { return engine.projectOpen(commandLine, projectHandle, true); });
}

VELMO_API int VelmoProjectClose(int projectHandle, int flag)
{
    // The test code is cleared only when the model accepts the close. A refused close still
    // reports it, as do the failures after it.
    return Engine::run([&](Engine& engine) { return engine.projectClose(projectHandle, flag); });
}

// --- Error list and execution interrupt ---

VELMO_API int VelmoErrorStatus()
{
    // Answered without entering the engine, so polling the list neither creates the engine nor
    // disturbs the last error.
    return 0;
}

VELMO_API int VelmoErrorCount()
{
    return 0;
}

VELMO_API const wchar_t* VelmoErrorMessageW(int)
{
    // Points to static storage, so the caller must not free it.
    return noText;
}

VELMO_API int VelmoErrorSeverity(int)
{
    return 0;
}

VELMO_API const wchar_t* VelmoErrorCodeW(int)
{
    return noText;
}

VELMO_API const wchar_t* VelmoErrorCategoryW(int)
{
    return noText;
}

VELMO_API int VelmoErrorNumberOfLocations(int)
{
    return 0;
}

VELMO_API const wchar_t* VelmoErrorFilenameW(int)
{
    return noText;
}

VELMO_API const wchar_t* VelmoErrorNodeW(int, int)
{
    return noText;
}

VELMO_API const wchar_t* VelmoErrorAttributeNameW(int, int)
{
    return noText;
}

VELMO_API int VelmoErrorLine(int, int)
{
    return 0;
}

VELMO_API int VelmoErrorColumn(int)
{
    return 0;
}

VELMO_API int VelmoErrorDelete(int)
{
    return notSupported();
}

VELMO_API int VelmoErrorClear()
{
    // Clearing a list that is always empty succeeds, whereas deleting one entry fails because
    // there is none to delete.
    return 1;
}

VELMO_API int VelmoErrorRaiseW(int, const wchar_t*, const wchar_t*)
{
    // The given texts are not kept: the last error becomes the refusal itself.
    return notSupported();
}

// Procedures run on the caller's thread and stop through the interrupt callback; callers
// serialise their calls, so nothing could call this while one runs.
VELMO_API int VelmoExecutionInterrupt()
{
    return notSupported();
}
