// One text result: the engine fills a wide record, the caller receives UTF-8.
#pragma once

#include "q7ifc/BaseConverter.h"
#include "velmo3/VelmoAPI.h"

#include <string>
#include <vector>

namespace q7ifc {

// Prepares a wide record for the engine from the caller's Length and buffer (a StringRecord or
// the text form of a Value) when constructed, and writes the result back into the caller's record
// when destroyed, whatever the engine answered. Construction may throw std::bad_alloc (then the
// engine must not be called); the write-back never throws.
//
// The caller's Length L is the size of its buffer in bytes with the terminator. The engine gets a
// buffer of L - 1 wide characters and room for a terminator (none for L of 1 or less), and leaves
// in the record's Length the size W the text needs, in characters with the terminator. The caller
// receives:
// - the text and its terminator when its UTF-8 form fits in L bytes, else exactly its first L bytes
//   and no terminator (a text cut in characters by the engine is cut there, with a terminator);
// - as Length, W when L < W (the text did not fit in characters: read again with that size), else
//   the UTF-8 size with the terminator. For text beyond ASCII the size told in characters can be
//   too small in bytes; the next read then tells the size in bytes.
// A wide text that does not convert back is handed out as far as it converted, zero bytes after it.
class OutputVelmoValue
{
public:
    OutputVelmoValue(uni2utf8_t& converter, int* length, char* buffer);
    ~OutputVelmoValue();
    OutputVelmoValue(const OutputVelmoValue&) = delete;
    OutputVelmoValue& operator=(const OutputVelmoValue&) = delete;

    // The wide record to hand to the engine; valid while this object lives.
    VelmoValueW* get() { return &m_Record; }

    // The two halves, for arrays of records: prepare sets up record and its buffer from the
    // caller's Length; writeBack converts what the engine left there into the caller's record,
    // using work as scratch.
    static void prepare(int callerLength, std::vector<wchar_t>& wideBuffer, VelmoValueW& record);
    static void writeBack(uni2utf8_t& converter, const VelmoValueW& record, const std::vector<wchar_t>& wideBuffer,
                          std::string& work, int* length, char* buffer) noexcept;

private:
    uni2utf8_t& m_Converter;
    VelmoValueW m_Record;
    int* m_Length;
    char* m_Buffer;
    std::vector<wchar_t> m_WideBuffer;
};

} // namespace q7ifc
