#include "q7ifc/OutputVelmoValueArray.h"

#include "q7ifc/OutputVelmoValue.h"

#include <algorithm>

namespace q7ifc {

OutputVelmoValueArray::OutputVelmoValueArray(uni2utf8_t& converter, Value* values, int* count)
    : m_Converter(converter), m_Values(values), m_Count(count)
{
    const int wanted = std::max(*count, 0);
    m_Records.resize(wanted, VelmoValueW());
    m_WideBuffers.resize(wanted);
    for (int i = 0; i < wanted; ++i)
        OutputVelmoValue::prepare(values[i].Length, m_WideBuffers[i], m_Records[i]);
}

OutputVelmoValueArray::~OutputVelmoValueArray()
{
    // The engine never raises the count; a count it did raise still reaches no record it was not
    // given.
    const int filled = std::min<int>(*m_Count, static_cast<int>(m_Records.size()));
    std::string work;
    for (int i = 0; i < filled; ++i)
        OutputVelmoValue::writeBack(m_Converter, m_Records[i], m_WideBuffers[i], work, &m_Values[i].Length,
                                    m_Values[i].String);
}

} // namespace q7ifc
