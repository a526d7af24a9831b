// A set of the mock model: ascending element numbers within its parent set.
#pragma once

#include "MockVelmo/Data.h"

#include <vector>

namespace MockVelmo {

// A subset (type 2, storage 3, dimension 1) whose index domain is its parent set. Its value at an
// element is its membership (Int 1 or 0).
class Set : public Data
{
public:
    // parent is null only for root sets.
    Set(const std::string& name, Set* parent);

    int getCard(bool raw) override;
    void retrieve(int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    void valuesAssign(int count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void next(int& position, int* count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void search(int& position, int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    void empty(int& error) override;
    int copyData(Data* source) override;

    // Adds the missing elements; when any was new, raises the version once and adds the new ones
    // to the parent the same way.
    virtual void insertRecursive(int count, int* elements);
    // Whether the element exists one level up: in the parent set, or in a root set's element space.
    virtual bool checkElementInSuperSet(int element);

    // Removes the elements (raising this set's and its dependents' versions first); fails with 134
    // on one that is not a member, those before it staying removed. The dependent sets lose the
    // removed elements too.
    void deleteElements(int count, int* elements, int& error);

    bool contains(int element) const;
    const std::vector<int>& getElements() const { return m_Elements; }
    // Sets the content directly, without any version change: for the fill steps.
    void fill(const std::vector<int>& elements);

protected:
    // Inserts the element at its sorted place; false when it was already a member.
    bool insertElement(int element);
    bool removeElement(int element);
    // Removes the elements this set holds, then from its dependent sets in turn.
    void removeFromDependents(const std::vector<int>& removed);

    std::vector<int> m_Elements;
};

} // namespace MockVelmo
