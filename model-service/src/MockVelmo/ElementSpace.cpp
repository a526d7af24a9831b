/*
 * Keeps labels in a vector and numbers them from 2 in the order they were added, so index k
 * belongs to element k + 2. obtainLabel searches first and adds a label when it finds none, while
 * addLabel appends without looking for a duplicate.
 */
#include "MockVelmo/ElementSpace.h"

#include "MockVelmo/Failure.h"

namespace MockVelmo {

ElementSpace::ElementSpace() = default;

ElementSpace::ElementSpace(const std::vector<std::string>& labels) : m_Labels(labels)
{
}

ElementSpace::~ElementSpace() = default;

std::string ElementSpace::getlabel(int element, int& error, int& length)
{
    // fail throws, so the index below is reached only for an element that exists.
    if (!existsElnr(element))
        fail(error, 134, "element not in set");
    const std::string& label = m_Labels[element - 2];
    // Counts the terminator too: "abc" gives 4.
    length = static_cast<int>(label.size()) + 1;
    return label;
}

int ElementSpace::addLabel(const char* label)
{
    m_Labels.emplace_back(label);
    // The new label sits at index size - 1, so its number is size + 1: the first one added gets 2.
    return static_cast<int>(m_Labels.size()) + 1;
}

bool ElementSpace::existsElnr(int element)
{
    return element >= 2 && element - 2 < static_cast<int>(m_Labels.size());
}

int ElementSpace::obtainLabel(const char* label)
{
    for (std::size_t k = 0; k < m_Labels.size(); ++k)
        if (m_Labels[k] == label)
            return static_cast<int>(k) + 2;
    return addLabel(label);
}

} // namespace MockVelmo
