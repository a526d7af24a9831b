/*
 * Maps element numbers to labels through a list and labels back to numbers through a hash map.
 * Both are extended together, so each label in the list can be found in the map.
 */
#include "MockVelmo/ElementSpace.h"

#include "MockVelmo/Failure.h"

namespace MockVelmo {

ElementSpace::ElementSpace() = default;

ElementSpace::ElementSpace(const std::vector<std::string>& labels) : m_Labels(labels)
{
    // With duplicate labels emplace keeps the earlier entry: {"a", "b", "a"} gives a = 2 and b =
    // 3, while element 4 is still labelled a.
    for (std::size_t k = 0; k < m_Labels.size(); ++k)
        m_Numbers.emplace(m_Labels[k], static_cast<int>(k) + 2);
}

ElementSpace::~ElementSpace() = default;

std::string ElementSpace::getlabel(int element, int& error, int& length)
{
    if (!existsElnr(element))
        fail(error, 134, "element not in set");
    const std::string& label = m_Labels[element - 2];
    length = static_cast<int>(label.size()) + 1;
    return label;
}

int ElementSpace::addLabel(const char* label)
{
    m_Labels.emplace_back(label);
    // The size is taken after the append: a fourth label gets 4 + 1 = 5.
    const int element = static_cast<int>(m_Labels.size()) + 1;
    m_Numbers.emplace(m_Labels.back(), element);
    return element;
}

bool ElementSpace::existsElnr(int element)
{
    return element >= 2 && element - 2 < static_cast<int>(m_Labels.size());
}

int ElementSpace::obtainLabel(const char* label)
{
    const auto found = m_Numbers.find(label);
    return found != m_Numbers.end() ? found->second : addLabel(label);
}

} // namespace MockVelmo
