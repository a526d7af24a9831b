// The one list of the engine interface's operations, in slot order.
//
// The order is a binary contract with the separately built plug-in: entry n is virtual slot n - 1
// of q7ifc::IVelmo. Everything that must follow that order (the interface itself, the forwarder,
// the do-nothing engine, recording test doubles) is expanded from this list and never written out
// by hand, so the order lives here alone.
//
// Q7IFC_VELMO_OPERATIONS(X) calls X(number, name, (parameters), (arguments)) once per operation.
// The parameter types are those of namespace q7ifc (Value, StringRecord, IVelmo::InterruptCallback);
// expand the list where they are in scope.
#pragma once

// Expands to one X(...) call per operation with nothing between the calls, so the macro passed as
// X must bring its own semicolon or body. Parameters and arguments each travel in their own
// parentheses, which keeps their commas inside one macro argument and lets them be pasted straight
// after a name: with the declaring macro, entry 28 becomes "virtual int ValueCard (int handle,
// int* card) = 0;", while its arguments, "(handle, card)", fit a forwarding call. Group headings
// must stay block comments, since a line comment would swallow the continued lines after it. The
// entry numbers and the count below are plain literals that the preprocessor does not compare.
#define Q7IFC_VELMO_OPERATIONS(X)                                                                                      \
    /* Attributes of an identifier handle */                                                                           \
    X(1, AttributeName, (int handle, StringRecord* name), (handle, name))                                              \
    X(2, AttributeType, (int handle, int* type), (handle, type))                                                       \
    X(3, AttributeStorage, (int handle, int* storage), (handle, storage))                                              \
    X(4, AttributeDefaultN, (int handle, Value* value), (handle, value))                                               \
    X(5, AttributeDefaultS, (int handle, Value* value), (handle, value))                                               \
    X(6, AttributeDimension, (int handle, int* fullDimension, int* slicedDimension),                                   \
      (handle, fullDimension, slicedDimension))                                                                        \
    X(7, AttributeRootDomain, (int handle, int* roots), (handle, roots))                                               \
    X(8, AttributeDeclarationDomain, (int handle, int* domains), (handle, domains))                                    \
    X(9, AttributeCallDomain, (int handle, int* domains), (handle, domains))                                           \
    X(10, AttributeRestriction, (int handle, int* restriction), (handle, restriction))                                 \
    X(11, AttributeSlicing, (int handle, int* slicing), (handle, slicing))                                             \
    X(12, AttributePermutation, (int handle, int* permutation), (handle, permutation))                                 \
    X(13, AttributeFlagsSet, (int handle, int flags), (handle, flags))                                                 \
    X(14, AttributeFlagsGet, (int handle, int* flags), (handle, flags))                                                \
    X(15, AttributeFlags, (int handle, int* flags), (handle, flags))                                                   \
    X(16, AttributeElementRange, (int handle, int* rangeHandle), (handle, rangeHandle))                                \
    X(17, AttributeCompoundDimension, (int handle, int* dimension), (handle, dimension))                               \
    X(18, AttributeCompoundDomain, (int handle, int* domain), (handle, domain))                                        \
    X(19, AttributeSetUnit, (int handle, char* unit, char* convention), (handle, unit, convention))                    \
    X(20, AttributeGetUnit, (int handle, StringRecord* unit), (handle, unit))                                          \
    /* Identifier handles */                                                                                           \
    X(21, IdentifierHandleCreate, (char* name, int* domains, int* slices, int flags, int* handle),                     \
      (name, domains, slices, flags, handle))                                                                          \
    X(22, IdentifierHandleCreatePermuted,                                                                              \
      (char* name, int* domains, int* slices, int* permutation, int flags, int* handle),                               \
      (name, domains, slices, permutation, flags, handle))                                                             \
    X(23, IdentifierHandleDelete, (int handle), (handle))                                                              \
    X(24, IdentifierEmpty, (int handle), (handle))                                                                     \
    X(25, IdentifierCleanup, (int handle), (handle))                                                                   \
    X(26, IdentifierUpdate, (int handle), (handle))                                                                    \
    X(27, IdentifierDataVersion, (int handle, int* version), (handle, version))                                        \
    /* Values: the numeric forms, then the string forms */                                                             \
    X(28, ValueCard, (int handle, int* card), (handle, card))                                                          \
    X(29, ValueResetHandle, (int handle), (handle))                                                                    \
    X(30, ValueSearchN, (int handle, int* tuple, Value* value), (handle, tuple, value))                                \
    X(31, ValueNextN, (int handle, int* tuple, Value* value), (handle, tuple, value))                                  \
    X(32, ValueNextMultiN, (int handle, int* count, int* tuples, Value* values), (handle, count, tuples, values))      \
    X(33, ValueRetrieveN, (int handle, int* tuple, Value* value), (handle, tuple, value))                              \
    X(34, ValueAssignN, (int handle, int* tuple, Value* value), (handle, tuple, value))                                \
    X(35, ValueAssignMultiN, (int handle, int count, int* tuples, Value* values), (handle, count, tuples, values))     \
    X(36, ValueSearchS, (int handle, int* tuple, Value* value), (handle, tuple, value))                                \
    X(37, ValueNextS, (int handle, int* tuple, Value* value), (handle, tuple, value))                                  \
    X(38, ValueNextMultiS, (int handle, int* count, int* tuples, Value* values), (handle, count, tuples, values))      \
    X(39, ValueRetrieveS, (int handle, int* tuple, Value* value), (handle, tuple, value))                              \
    X(40, ValueAssignS, (int handle, int* tuple, Value* value), (handle, tuple, value))                                \
    X(41, ValueAssignMultiS, (int handle, int count, int* tuples, Value* values), (handle, count, tuples, values))     \
    X(42, ValueDoubleToMapval, (double value, int* mapval), (value, mapval))                                           \
    X(43, ValueMapvalToDouble, (int mapval, double* value), (mapval, value))                                           \
    /* Sets and elements */                                                                                            \
    X(44, SetElementNumber, (int handle, char* label, int create, int* element, int* isCreated),                       \
      (handle, label, create, element, isCreated))                                                                     \
    X(45, SetAddElement, (int handle, char* label, int* element), (handle, label, element))                            \
    X(46, SetAddElementMulti, (int handle, int count, int* elements), (handle, count, elements))                       \
    X(47, SetAddElementRecursive, (int handle, char* label, int* element), (handle, label, element))                   \
    X(48, SetAddElementRecursiveMulti, (int handle, int count, int* elements), (handle, count, elements))              \
    X(49, SetDeleteElement, (int handle, int element), (handle, element))                                              \
    X(50, SetDeleteElementMulti, (int handle, int count, int* elements), (handle, count, elements))                    \
    X(51, SetRenameElement, (int handle, int element, char* label), (handle, element, label))                          \
    X(52, SetElementToOrdinal, (int handle, int element, int* ordinal), (handle, element, ordinal))                    \
    X(53, SetElementToName, (int handle, int element, StringRecord* label), (handle, element, label))                  \
    X(54, SetOrdinalToElement, (int handle, int ordinal, int* element), (handle, ordinal, element))                    \
    X(55, SetOrdinalToName, (int handle, int ordinal, StringRecord* label), (handle, ordinal, label))                  \
    X(56, SetNameToElement, (int handle, char* label, int* element), (handle, label, element))                         \
    X(57, SetNameToOrdinal, (int handle, char* label, int* ordinal), (handle, label, ordinal))                         \
    X(58, SetCompoundToTuple, (int handle, int element, int* tuple), (handle, element, tuple))                         \
    X(59, SetTupleToCompound, (int handle, int* tuple, int* element), (handle, tuple, element))                        \
    X(60, SetAddTupleToCompound, (int handle, int* tuple, int* element), (handle, tuple, element))                     \
    X(61, SetAddTupleToCompoundRecursive, (int handle, int* tuple, int* element), (handle, tuple, element))            \
    /* Procedures */                                                                                                   \
    X(62, ProcedureHandleCreate, (char* name, int* handle, int* argumentCount, int* argumentTypes),                    \
      (name, handle, argumentCount, argumentTypes))                                                                    \
    X(63, ProcedureHandleDelete, (int handle), (handle))                                                               \
    X(64, ProcedureArgumentHandleCreate, (int handle, int index, int* argumentHandle),                                 \
      (handle, index, argumentHandle))                                                                                 \
    X(65, ProcedureRun, (int handle, int* argumentTypes, Value* arguments, int* result),                               \
      (handle, argumentTypes, arguments, result))                                                                      \
    X(66, ProcedureAsyncRunCreate, (int handle, int* argumentTypes, Value* arguments, int* request),                   \
      (handle, argumentTypes, arguments, request))                                                                     \
    X(67, ProcedureAsyncRunDelete, (int request), (request))                                                           \
    X(68, ProcedureAsyncRunStatus, (int request, int* status, int* result), (request, status, result))                 \
    /* Messages, project, control, interrupt and threads */                                                            \
    X(69, APIPassMessage, (int severity, char* message), (severity, message))                                          \
    X(70, APIStatus, (int* status), (status))                                                                          \
    X(71, APILastError, (int* code, char* message), (code, message))                                                   \
    X(72, ProjectOpen, (char* commandLine, int* projectHandle), (commandLine, projectHandle))                          \
    X(73, ServerProjectOpen, (char* commandLine, int* projectHandle), (commandLine, projectHandle))                    \
    X(74, ProjectClose, (int projectHandle, int flag), (projectHandle, flag))                                          \
    X(75, ProjectWindow, (void* window), (window))                                                                     \
    X(76, ProjectInterface, (void** projectInterface), (projectInterface))                                             \
    X(77, ControlGet, (int timeout), (timeout))                                                                        \
    X(78, ControlRelease, (), ())                                                                                      \
    X(79, InterruptCallbackInstall, (IVelmo::InterruptCallback callback), (callback))                                  \
    X(80, InterruptPending, (), ())                                                                                    \
    X(81, ThreadAttach, (), ())                                                                                        \
    X(82, ThreadDetach, (), ())

// The number of operations in the list.
#define Q7IFC_VELMO_OPERATION_COUNT 82
