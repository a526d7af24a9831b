// The one list of the engine library's functions.
//
// VELMO3_FUNCTIONS(X) calls X(result, name, (parameters), (arguments)) once per function; the C
// name is "Velmo" followed by name. The declarations of VelmoAPI.h, the library's own definitions
// and any recording double are expanded from it, so a signature lives here alone. The parameter
// types are those of VelmoAPI.h (VelmoValueW, VelmoInterruptCallback); expand the list where they
// are in scope. A recording double defines every function with a body of its own, for example
// with X(result, name, parameters, arguments) defined as
//
//     VELMO_API result Velmo##name parameters { return record<result>(#name, std::make_tuple arguments); }
//
// and VELMO3_FUNCTIONS(X) expanded once.
//
// The list is grouped by what the engine does with the arguments:
//   VELMO3_PLAIN_FUNCTIONS     numbers, handles and arrays of them; same name, parameters and
//                              arguments as the operation of q7ifc::IVelmo without the prefix
//   VELMO3_RECORD_FUNCTIONS    value records whose meaning (number, handle or wide text) follows
//                              the identifier's type
//   VELMO3_TEXT_FUNCTIONS      wide text arguments or results
//   VELMO3_PROJECT_FUNCTIONS   opening (wide command line) and closing the project
//   VELMO3_ERROR_FUNCTIONS     the engine's error list and execution interrupt
#pragma once

// Expands a caller-supplied macro X over the engine's function signatures, so that declarations
// and definitions come out of one table. Parameters and arguments are wrapped in parentheses,
// which keeps their commas from splitting the X call, and are emitted as they stand: AttributeType
// becomes VelmoAttributeType(int handle, int* type), and a forwarding call takes (handle, type).
// Argument names must therefore match the parameter names, in the same order. Entries have no
// separator, so X must bring its own semicolon or body. Backslashes join a list into one line, so
// a // comment inside it would swallow the entries that follow.
#define VELMO3_PLAIN_FUNCTIONS(X)                                                                                      \
    X(int, AttributeType, (int handle, int* type), (handle, type))                                                     \
    X(int, AttributeStorage, (int handle, int* storage), (handle, storage))                                            \
    X(int, AttributeDimension, (int handle, int* fullDimension, int* slicedDimension),                                 \
      (handle, fullDimension, slicedDimension))                                                                        \
    X(int, AttributeRootDomain, (int handle, int* roots), (handle, roots))                                             \
    X(int, AttributeDeclarationDomain, (int handle, int* domains), (handle, domains))                                  \
    X(int, AttributeCallDomain, (int handle, int* domains), (handle, domains))                                         \
    X(int, AttributeRestriction, (int handle, int* restriction), (handle, restriction))                                \
    X(int, AttributeSlicing, (int handle, int* slicing), (handle, slicing))                                            \
    X(int, AttributePermutation, (int handle, int* permutation), (handle, permutation))                                \
    X(int, AttributeFlagsSet, (int handle, int flags), (handle, flags))                                                \
    X(int, AttributeFlagsGet, (int handle, int* flags), (handle, flags))                                               \
    X(int, AttributeFlags, (int handle, int* flags), (handle, flags))                                                  \
    X(int, AttributeElementRange, (int handle, int* rangeHandle), (handle, rangeHandle))                               \
    X(int, AttributeCompoundDimension, (int handle, int* dimension), (handle, dimension))                              \
    X(int, AttributeCompoundDomain, (int handle, int* domain), (handle, domain))                                       \
    X(int, IdentifierHandleDelete, (int handle), (handle))                                                             \
    X(int, IdentifierEmpty, (int handle), (handle))                                                                    \
    X(int, IdentifierCleanup, (int handle), (handle))                                                                  \
    X(int, IdentifierUpdate, (int handle), (handle))                                                                   \
    X(int, IdentifierDataVersion, (int handle, int* version), (handle, version))                                       \
    X(int, ValueCard, (int handle, int* card), (handle, card))                                                         \
    X(int, ValueResetHandle, (int handle), (handle))                                                                   \
    X(int, ValueDoubleToMapval, (double value, int* mapval), (value, mapval))                                          \
    X(int, ValueMapvalToDouble, (int mapval, double* value), (mapval, value))                                          \
    X(int, SetAddElementMulti, (int handle, int count, int* elements), (handle, count, elements))                      \
    X(int, SetAddElementRecursiveMulti, (int handle, int count, int* elements), (handle, count, elements))             \
    X(int, SetDeleteElement, (int handle, int element), (handle, element))                                             \
    X(int, SetDeleteElementMulti, (int handle, int count, int* elements), (handle, count, elements))                   \
    X(int, SetElementToOrdinal, (int handle, int element, int* ordinal), (handle, element, ordinal))                   \
    X(int, SetOrdinalToElement, (int handle, int ordinal, int* element), (handle, ordinal, element))                   \
    X(int, SetCompoundToTuple, (int handle, int element, int* tuple), (handle, element, tuple))                        \
    X(int, SetTupleToCompound, (int handle, int* tuple, int* element), (handle, tuple, element))                       \
    X(int, SetAddTupleToCompound, (int handle, int* tuple, int* element), (handle, tuple, element))                    \
    X(int, SetAddTupleToCompoundRecursive, (int handle, int* tuple, int* element), (handle, tuple, element))           \
    X(int, ProcedureHandleDelete, (int handle), (handle))                                                              \
    X(int, ProcedureArgumentHandleCreate, (int handle, int index, int* argumentHandle),                                \
      (handle, index, argumentHandle))                                                                                 \
    X(int, ProcedureAsyncRunDelete, (int request), (request))                                                          \
    X(int, ProcedureAsyncRunStatus, (int request, int* status, int* result), (request, status, result))                \
    X(int, APIStatus, (int* status), (status))                                                                         \
    X(int, ProjectWindow, (void* window), (window))                                                                    \
    X(int, ControlGet, (int timeout), (timeout))                                                                       \
    X(int, ControlRelease, (), ())                                                                                     \
    X(int, InterruptCallbackInstall, (VelmoInterruptCallback callback), (callback))                                    \
    X(int, InterruptPending, (), ())                                                                                   \
    X(int, ThreadAttach, (), ())                                                                                       \
    X(int, ThreadDetach, (), ())

// Fill only the member that fits the identifier's type: Length, Int and Double all start at offset
// 0, so writing one overwrites the others. Records in an array lie 16 bytes apart, which puts the
// second one's Buffer at 16 + 8 = 24. For a text result with room for 3, "abc" is stored as "ab"
// plus a terminator and Length comes back as 4. Set Length to the real buffer size again before
// reusing the record, or the next call is told of room that does not exist. ValueNextMultiW takes
// count by pointer, ValueAssignMultiW by value.
#define VELMO3_RECORD_FUNCTIONS(X)                                                                                     \
    X(int, AttributeDefaultW, (int handle, VelmoValueW* value), (handle, value))                                       \
    X(int, ValueSearchW, (int handle, int* tuple, VelmoValueW* value), (handle, tuple, value))                         \
    X(int, ValueNextW, (int handle, int* tuple, VelmoValueW* value), (handle, tuple, value))                           \
    X(int, ValueNextMultiW, (int handle, int* count, int* tuples, VelmoValueW* values),                                \
      (handle, count, tuples, values))                                                                                 \
    X(int, ValueRetrieveW, (int handle, int* tuple, VelmoValueW* value), (handle, tuple, value))                       \
    X(int, ValueAssignW, (int handle, int* tuple, VelmoValueW* value), (handle, tuple, value))                         \
    X(int, ValueAssignMultiW, (int handle, int count, int* tuples, VelmoValueW* values),                               \
      (handle, count, tuples, values))                                                                                 \
    X(int, ProcedureRunW, (int handle, int* argumentTypes, VelmoValueW* arguments, int* result),                       \
      (handle, argumentTypes, arguments, result))                                                                      \
    X(int, ProcedureAsyncRunCreateW, (int handle, int* argumentTypes, VelmoValueW* arguments, int* request),           \
      (handle, argumentTypes, arguments, request))

// Text goes in as a bare wchar_t pointer whose end is found by its terminator, and comes out
// through a VelmoValueW that is text whatever the identifier's type. The input pointers are not
// const, so a wide literal or a const buffer does not convert and the caller needs a writable
// array. Two entries write to arrays whose size the signature does not show: APILastErrorW needs
// VELMO_LAST_ERROR_SIZE characters, which is 4096 * 4 = 16384 bytes, and ProcedureHandleCreateW
// needs room for VELMO_MAX_PROCEDURE_ARGUMENTS entries in argumentTypes, not just for the count
// the caller expects.
#define VELMO3_TEXT_FUNCTIONS(X)                                                                                       \
    X(int, AttributeNameW, (int handle, VelmoValueW* name), (handle, name))                                            \
    X(int, AttributeSetUnitW, (int handle, wchar_t* unit, wchar_t* convention), (handle, unit, convention))            \
    X(int, AttributeGetUnitW, (int handle, VelmoValueW* unit), (handle, unit))                                         \
    X(int, IdentifierHandleCreateW, (wchar_t * name, int* domains, int* slices, int flags, int* handle),               \
      (name, domains, slices, flags, handle))                                                                          \
    X(int, IdentifierHandleCreatePermutedW,                                                                            \
      (wchar_t * name, int* domains, int* slices, int* permutation, int flags, int* handle),                           \
      (name, domains, slices, permutation, flags, handle))                                                             \
    X(int, SetElementNumberW, (int handle, wchar_t* label, int create, int* element, int* isCreated),                  \
      (handle, label, create, element, isCreated))                                                                     \
    X(int, SetAddElementW, (int handle, wchar_t* label, int* element), (handle, label, element))                       \
    X(int, SetAddElementRecursiveW, (int handle, wchar_t* label, int* element), (handle, label, element))              \
    X(int, SetRenameElementW, (int handle, int element, wchar_t* label), (handle, element, label))                     \
    X(int, SetElementToNameW, (int handle, int element, VelmoValueW* label), (handle, element, label))                 \
    X(int, SetOrdinalToNameW, (int handle, int ordinal, VelmoValueW* label), (handle, ordinal, label))                 \
    X(int, SetNameToElementW, (int handle, wchar_t* label, int* element), (handle, label, element))                    \
    X(int, SetNameToOrdinalW, (int handle, wchar_t* label, int* ordinal), (handle, label, ordinal))                    \
    X(int, ProcedureHandleCreateW, (wchar_t * name, int* handle, int* argumentCount, int* argumentTypes),              \
      (name, handle, argumentCount, argumentTypes))                                                                    \
    X(int, APIPassMessageW, (int severity, wchar_t* message), (severity, message))                                     \
    X(int, APILastErrorW, (int* code, wchar_t* message), (code, message))

// Both open functions hand the project handle back through a pointer, because the return value is
// taken by the 1 or 0 of success; read the handle only after a 1. ProjectClose then takes that
// handle by value. The two open functions have identical parameters, so exchanging one for the
// other still compiles and only the name tells them apart. The command line is a writable,
// zero-terminated UTF-32 array, so narrow text must be converted first: a 10-character line takes
// 11 wide characters, or 44 bytes.
#define VELMO3_PROJECT_FUNCTIONS(X)                                                                                    \
    X(int, ProjectOpenW, (wchar_t * commandLine, int* projectHandle), (commandLine, projectHandle))                    \
    X(int, ServerProjectOpenW, (wchar_t * commandLine, int* projectHandle), (commandLine, projectHandle))              \
    X(int, ProjectClose, (int projectHandle, int flag), (projectHandle, flag))

// The result column matters here, because six entries return const wchar_t* among others that
// return int; an X that writes int for every function, or returns 0 from every body, breaks the
// rule that these texts are never null. The engine owns each text and keeps it only until the same
// function is called again, so a loop over errors must copy the message of error 1 before asking
// for that of error 2, while a message and a category can be held side by side. ErrorNodeW,
// ErrorAttributeNameW and ErrorLine also need a location, whereas ErrorColumn takes the error
// alone.
#define VELMO3_ERROR_FUNCTIONS(X)                                                                                      \
    X(int, ErrorStatus, (), ())                                                                                        \
    X(int, ErrorCount, (), ())                                                                                         \
    X(const wchar_t*, ErrorMessageW, (int error), (error))                                                             \
    X(int, ErrorSeverity, (int error), (error))                                                                        \
    X(const wchar_t*, ErrorCodeW, (int error), (error))                                                                \
    X(const wchar_t*, ErrorCategoryW, (int error), (error))                                                            \
    X(int, ErrorNumberOfLocations, (int error), (error))                                                               \
    X(const wchar_t*, ErrorFilenameW, (int error), (error))                                                            \
    X(const wchar_t*, ErrorNodeW, (int error, int location), (error, location))                                        \
    X(const wchar_t*, ErrorAttributeNameW, (int error, int location), (error, location))                               \
    X(int, ErrorLine, (int error, int location), (error, location))                                                    \
    X(int, ErrorColumn, (int error), (error))                                                                          \
    X(int, ErrorDelete, (int error), (error))                                                                          \
    X(int, ErrorClear, (), ())                                                                                         \
    X(int, ErrorRaiseW, (int severity, const wchar_t* message, const wchar_t* detail), (severity, message, detail))    \
    X(int, ExecutionInterrupt, (), ())

// Passes the name X on to the five groups, which call it once per entry during the same expansion.
// An entry added to a group thus reaches every user of the full list, but a new group stays out
// until it is named here. Each function belongs to one group only: a repeated entry would define
// the same function twice, and C linkage rules out overloads, so a variant needs its own name. The
// count below is a plain number that the preprocessor does not derive: 46 plain + 9 record + 16
// text + 3 project + 16 error = 90. Change it together with the list.
#define VELMO3_FUNCTIONS(X)                                                                                            \
    VELMO3_PLAIN_FUNCTIONS(X)                                                                                          \
    VELMO3_RECORD_FUNCTIONS(X)                                                                                         \
    VELMO3_TEXT_FUNCTIONS(X)                                                                                           \
    VELMO3_PROJECT_FUNCTIONS(X)                                                                                        \
    VELMO3_ERROR_FUNCTIONS(X)

// The number of functions in the list.
#define VELMO3_FUNCTION_COUNT 90
