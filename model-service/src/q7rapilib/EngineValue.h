// The engine's values as the remote model protocol carries them: value codes and sizes of the
// data kinds, the copy of an engine value into a record, and the engine's text length protocol.
#pragma once

#include "q7rapilib/ErrorHandling.h"

#include "q7ifc/IVelmo.h"

#include "RAPI/rapiRec.h"

#include <algorithm>
#include <string>

namespace q7rapilib {

// Bytes per value in an iterator block; -1 for a kind without values of its own (a set), which
// leaves only the index bytes to count.
int valueSize(int type, int dimension);

// Values of an iterator block that fit maxTransmitSize for a data object of kind type and
// dimension; computed wide and never below 1, so no transmit size gives an iterator that can send
// nothing.
int iteratorBlockSize(int maxTransmitSize, int type, int dimension);

// Value code of a record for each kind with values (scalar and multi-dimensional); 0 for kinds
// without values of their own.
int valueCodeOf(int type);

// Copies value into record in the form record.type names; a null text becomes "".
void convertValue(RAPI::Valuerecord& record, const q7ifc::Value& value);

// The most set elements one multi-element read asks the engine for: the value records it fills
// alongside (16 bytes each, never sent) then stay small enough to be reused from the heap, where
// records for a whole large block would cost fresh pages on every request.
const int kElementsPerRead = 8192;

// The first buffer a text is read into, and the reads after which a text whose needed length
// keeps changing is given up.
const int kFirstTextBuffer = 16;
const int kMaxTextReads = 8;

// Reads a text through the engine's length protocol: a 16-byte buffer first, then one of exactly
// the size the engine asks for. read(q7ifc::Value*) is the engine call; when it fails,
// failed(readNumber) reports it (from 0) and false is returned. A length that keeps changing is
// reported into status for className and objectName. The text never holds more than the engine
// wrote. REQUIRES: the engine lock held.
template <class Read, class Failed>
bool readText(std::string& text, Read read, Failed failed, RAPI::Status& status, const char* className,
              const char* objectName)
{
    int offered = kFirstTextBuffer;
    text.assign(static_cast<size_t>(offered), '\0');
    for (int reads = 0; reads < kMaxTextReads; ++reads)
    {
        q7ifc::Value value;
        value.Length = offered;
        value.String = &text[0];
        if (!read(&value))
        {
            failed(reads);
            return false;
        }
        const int needed = std::max(1, value.Length);
        // What the engine wrote ends at the smaller of the two sizes, terminator excluded.
        text.resize(static_cast<size_t>(std::min(needed, offered) - 1));
        if (offered >= needed)
            return true;
        offered = needed;
        text.assign(static_cast<size_t>(offered), '\0');
    }
    setError(status, 0, className, objectName, "the text's length keeps changing", VelmoEngineError);
    return false;
}

} // namespace q7rapilib
