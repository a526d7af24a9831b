#include "q7ifc/OutputVelmoValue.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace q7ifc {

OutputVelmoValue::OutputVelmoValue(uni2utf8_t& converter, int* length, char* buffer)
    : m_Converter(converter), m_Record(), m_Length(length), m_Buffer(buffer)
{
    prepare(*length, m_WideBuffer, m_Record);
}

OutputVelmoValue::~OutputVelmoValue()
{
    std::string work;
    writeBack(m_Converter, m_Record, m_WideBuffer, work, m_Length, m_Buffer);
}

void OutputVelmoValue::prepare(int callerLength, std::vector<wchar_t>& wideBuffer, VelmoValueW& record)
{
    // The last character is the terminator's room; a buffer of 1 or less holds no text at all.
    wideBuffer.assign(static_cast<std::size_t>(std::max(callerLength, 1)), L'\0');
    record.Length = callerLength;
    record.Buffer = wideBuffer.data();
}

void OutputVelmoValue::writeBack(uni2utf8_t& converter, const VelmoValueW& record,
                                 const std::vector<wchar_t>& wideBuffer, std::string& work, int* length,
                                 char* buffer) noexcept
{
    const int callerLength = *length;
    const int needed = record.Length; // in characters, terminator included
    // needed - 1 as an unsigned number: a size of 0 or less takes the whole buffer.
    const std::size_t characters = std::min<std::size_t>(wideBuffer.size() - 1, static_cast<unsigned>(needed) - 1u);
    try
    {
        converter.convert(wideBuffer.data(), characters, work);
    }
    catch (...)
    {
        // Handed out as far as it converted: the engine's result stands, and the caller reads a
        // text result whatever the engine answered.
    }
    if (callerLength > 0 && buffer)
        std::memcpy(buffer, work.c_str(), std::min(static_cast<std::size_t>(callerLength), work.size() + 1));
    *length = callerLength < needed ? needed : static_cast<int>(std::min<std::size_t>(work.size() + 1, INT_MAX));
}

} // namespace q7ifc
