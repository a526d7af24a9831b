/*
 * Ends the chain of parents: membership questions go to the set's own element space, and inserted
 * elements are passed on no further.
 */
#include "MockVelmo/RootSet.h"

namespace MockVelmo {

RootSet::RootSet(const std::string& name, std::unique_ptr<ElementSpace> space)
    : Set(name, nullptr), m_Space(std::move(space))
{
    m_Type = RootSetType;
}

void RootSet::insertRecursive(int count, int* elements)
{
    for (int i = 0; i < count; ++i)
        if (insertElement(elements[i]))
            raiseVersion();
}

bool RootSet::checkElementInSuperSet(int element)
{
    return m_Space->existsElnr(element);
}

} // namespace MockVelmo
