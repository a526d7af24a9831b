// The engine's wide copy of one text argument.
#pragma once

#include "q7ifc/BaseConverter.h"

#include <string>

namespace q7ifc {

// Converts a zero-terminated UTF-8 argument when constructed and keeps the wide text for the one
// engine call that uses it. A null argument stays null. Throws what the converter throws (the text
// does not convert, or memory runs out): such a text must never reach the engine cut.
class InputVelmoText
{
public:
    InputVelmoText(utf82uni_t& converter, const char* text);
    InputVelmoText(const InputVelmoText&) = delete;
    InputVelmoText& operator=(const InputVelmoText&) = delete;

    // The wide text for the engine, zero-terminated; valid while this object lives.
    wchar_t* get() { return m_Null ? nullptr : m_Text.data(); }

private:
    std::wstring m_Text;
    bool m_Null;
};

} // namespace q7ifc
