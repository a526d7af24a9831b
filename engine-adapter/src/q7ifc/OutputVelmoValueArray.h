// An array of text results: the engine fills wide records, the caller receives UTF-8.
#pragma once

#include "q7ifc/BaseConverter.h"
#include "q7ifc/IVelmo.h"
#include "velmo3/VelmoAPI.h"

#include <string>
#include <vector>

namespace q7ifc {

// Prepares one wide record per caller record (count on entry) when constructed, and writes back
// when destroyed the records below the count the engine left (the engine lowers it to the number
// it filled), each as OutputVelmoValue does; records at or beyond that count are not touched.
// Construction may throw std::bad_alloc (then the engine must not be called); the write-back never
// throws.
class OutputVelmoValueArray
{
public:
    OutputVelmoValueArray(uni2utf8_t& converter, Value* values, int* count);
    ~OutputVelmoValueArray();
    OutputVelmoValueArray(const OutputVelmoValueArray&) = delete;
    OutputVelmoValueArray& operator=(const OutputVelmoValueArray&) = delete;

    // The wide records to hand to the engine, null when there are none.
    VelmoValueW* get() { return m_Records.empty() ? nullptr : m_Records.data(); }

private:
    uni2utf8_t& m_Converter;
    std::vector<VelmoValueW> m_Records;
    Value* m_Values;
    std::vector<std::vector<wchar_t>> m_WideBuffers;
    int* m_Count;
};

} // namespace q7ifc
