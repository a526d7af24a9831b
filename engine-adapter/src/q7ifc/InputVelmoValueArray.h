// The engine's wide copies of text values handed in.
#pragma once

#include "q7ifc/BaseConverter.h"
#include "q7ifc/IVelmo.h"
#include "velmo3/VelmoAPI.h"

#include <string>
#include <vector>

namespace q7ifc {

// Converts count caller records when constructed and keeps the wide records for the one engine
// call that uses them. A record's text is its first Length - 1 bytes (the caller sets Length to
// the text's size with its terminator; no terminator is looked for); a Length of 1 or less is the
// empty text, handed on as Length 0 with a null Buffer. Throws what the converter throws when any
// one record does not convert, so the engine never receives a cut text, nor a part of the values.
class InputVelmoValueArray
{
public:
    InputVelmoValueArray(utf82uni_t& converter, const Value* values, int count);
    InputVelmoValueArray(const InputVelmoValueArray&) = delete;
    InputVelmoValueArray& operator=(const InputVelmoValueArray&) = delete;

    // The wide records, one per caller record; null when there are none.
    VelmoValueW* get() { return m_Records.empty() ? nullptr : m_Records.data(); }

private:
    std::vector<std::wstring> m_Texts;
    std::vector<VelmoValueW> m_Records;
};

} // namespace q7ifc
