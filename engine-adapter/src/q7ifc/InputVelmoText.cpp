/*
 * Measures a non-null argument up to its terminator and converts it whole.
 */
#include "q7ifc/InputVelmoText.h"

#include <cstring>

namespace q7ifc {

InputVelmoText::InputVelmoText(utf82uni_t& converter, const char* text) : m_Null(text == nullptr)
{
    if (text)
        converter.convert(text, std::strlen(text), m_Text);
}

} // namespace q7ifc
