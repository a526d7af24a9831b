// The C interface of the modelling engine library libvelmo3.
//
// Conventions every function keeps:
// - C linkage. Each returns 1 on success and 0 on failure, except the six error-text functions,
//   which return a zero-terminated wide text the engine owns (never null; valid until the next
//   call of the same function). After a failure VelmoAPILastErrorW tells code and text.
// - Text is wchar_t, UTF-32 (4 bytes), zero-terminated.
// - A wide text result is a VelmoValueW whose Length is, on entry, the size of the buffer at
//   Buffer in wide characters with the terminator (0 and 1 allowed) and, on return, the size the
//   whole text needs with the terminator, even when it was cut. At most Length characters are
//   written: the text and its terminator when it fits, else Length - 1 characters and a
//   terminator (nothing when Length is 0).
// - A wide text value handed in is Length = characters + 1 with Buffer, or Length 0 (or 1) with a
//   null Buffer for the empty text.
// - The seven value functions (AttributeDefaultW, ValueSearchW, ValueNextW, ValueNextMultiW,
//   ValueRetrieveW, ValueAssignW, ValueAssignMultiW) read a record as wide text when the handle's
//   identifier holds strings (type 32) and as Double or Int otherwise; ProcedureRunW's argument
//   records carry identifier handles in Int.
// - Handles (project, identifier, procedure) are never 0: 0 means "no call domain" to
//   VelmoIdentifierHandleCreateW.
// - Not safe for concurrent calls: callers serialise every call, and a failing call together with
//   the VelmoAPILastErrorW that follows it. The interrupt callback is called on the thread inside
//   VelmoProcedureRunW; it must not call the engine.
#pragma once

#ifndef __cplusplus
#error "VelmoAPI.h is a C++ header: the value record is a class template"
#endif

#include "velmo3/VelmoFunctions.h"

#include <cstddef>

// The engine's value record: a number, an identifier handle or a text. Arrays of it are plain
// arrays owned by the caller. Its layout is part of the binary interface (callers pass their own
// records of the same layout unchanged for numbers and handles).
template <class Char>
union VelmoValueType
{
    double Double;
    int Int;
    struct
    {
        int Length; // shares its storage with Int and the start of Double
        Char* Buffer;
    };
};

typedef VelmoValueType<wchar_t> VelmoValueW;

static_assert(sizeof(wchar_t) == 4, "the engine's wide text is UTF-32");
static_assert(sizeof(VelmoValueW) == 16, "VelmoValueW is 16 bytes");
static_assert(offsetof(VelmoValueW, Length) == 0 && offsetof(VelmoValueW, Int) == 0 &&
                  offsetof(VelmoValueW, Double) == 0,
              "Length, Int and Double overlay");
static_assert(offsetof(VelmoValueW, Buffer) == 8, "the text pointer follows Length");

// Called from time to time on the thread running a procedure; a nonzero result stops it.
typedef int (*VelmoInterruptCallback)(int);

// What a definition of one of the functions is marked with (the library, or a double of it).
#define VELMO_API extern "C" __attribute__((visibility("default")))

// The maximum number of argument types VelmoProcedureHandleCreateW writes: the caller's array
// holds this many.
#define VELMO_MAX_PROCEDURE_ARGUMENTS 256
// The size of the text buffer of VelmoAPILastErrorW in wide characters, terminator included.
#define VELMO_LAST_ERROR_SIZE 4096

#define VELMO3_DECLARE_FUNCTION(result, name, parameters, arguments) VELMO_API result Velmo##name parameters;
VELMO3_FUNCTIONS(VELMO3_DECLARE_FUNCTION)
#undef VELMO3_DECLARE_FUNCTION
