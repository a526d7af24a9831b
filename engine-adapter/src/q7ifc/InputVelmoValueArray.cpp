/*
 * Gives each caller record a wide string of its own and points the engine's record at it.
 */
#include "q7ifc/InputVelmoValueArray.h"

namespace q7ifc {

InputVelmoValueArray::InputVelmoValueArray(utf82uni_t& converter, const Value* values, int count)
{
    if (count <= 0)
        return;
    // Sized before the loop: growing m_Texts later could move the characters that Buffer points
    // to.
    m_Texts.resize(count);
    m_Records.resize(count, VelmoValueW());
    for (int i = 0; i < count; ++i)
    {
        if (values[i].Length <= 1)
            continue; // zero-filled: Length 0, Buffer null
        converter.convert(values[i].String, static_cast<std::size_t>(values[i].Length) - 1, m_Texts[i]);
        m_Records[i].Length = static_cast<int>(m_Texts[i].size()) + 1;
        m_Records[i].Buffer = m_Texts[i].data();
    }
}

} // namespace q7ifc
