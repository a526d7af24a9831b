/*
 * Computes each label from its element number and stores none, so the inherited label list stays
 * empty and every lookup is overridden here.
 */
#include "MockVelmo/ElementSpaceRange.h"

#include "MockVelmo/Failure.h"

namespace MockVelmo {

ElementSpaceRange::ElementSpaceRange(const std::string& prefix, int first, int last, int step,
                                     const std::string& suffix)
    : m_Prefix(prefix), m_Suffix(suffix), m_First(first), m_Step(step), m_Count((last - first + 1) / step)
{
}

std::string ElementSpaceRange::getlabel(int element, int& error, int& length)
{
    if (!existsElnr(element))
        fail(error, 134, "element not in set");
    // With first 1, last 10 and step 2 there are 10 / 2 = 5 elements, and element 4 gets (4 - 2) *
    // 2 + 1 = 5.
    std::string label = m_Prefix + std::to_string((element - 2) * m_Step + m_First) + m_Suffix;
    length = static_cast<int>(label.size()) + 1;
    return label;
}

int ElementSpaceRange::addLabel(const char*)
{
    return 0;
}

bool ElementSpaceRange::existsElnr(int element)
{
    return element >= 2 && element - 2 < m_Count;
}

int ElementSpaceRange::obtainLabel(const char*)
{
    return 0;
}

} // namespace MockVelmo
