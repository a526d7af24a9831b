// A root set of the mock model: a set with its own element space and no parent.
#pragma once

#include "MockVelmo/ElementSpace.h"
#include "MockVelmo/Set.h"

#include <memory>

namespace MockVelmo {

// Type 1. Its elements must exist in its element space to be read or written one by one; inserting
// them recursively checks nothing.
class RootSet : public Set
{
public:
    RootSet(const std::string& name, std::unique_ptr<ElementSpace> space);

    // Adds the missing elements, raising the version once per added element.
    void insertRecursive(int count, int* elements) override;
    bool checkElementInSuperSet(int element) override;

    ElementSpace& getElementSpace() { return *m_Space; }

private:
    std::unique_ptr<ElementSpace> m_Space;
};

} // namespace MockVelmo
