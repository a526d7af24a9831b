/*
 * Keeps the members in one ascending vector without duplicates, so that lookups, insertions and
 * searches can use binary search. Insertion can pass new elements up to the parent, while deletion
 * and emptying pass down to the dependent sets; both keep a subset inside its parent. Direct
 * assignment does not extend the parent but fails on an element the parent lacks. The low-level
 * insert and remove steps leave the version alone, so their callers must raise it.
 */
#include "MockVelmo/Set.h"

#include "MockVelmo/Failure.h"

#include <algorithm>

namespace MockVelmo {

Set::Set(const std::string& name, Set* parent) : Data(name, 1, SetType, 3)
{
    if (parent)
        AddIndexDomain(parent);
}

int Set::getCard(bool)
{
    return static_cast<int>(m_Elements.size());
}

void Set::retrieve(int* tuple, q7ifc::Value* value, bool, int& error)
{
    requireTuple(tuple, error);
    const int element = tuple[0];
    if (!checkElementInSuperSet(element))
    {
        // Set before failing, so the caller's value reads as not a member even when the call
        // fails.
        value->Int = 0;
        fail(error, 139, "element not in declaration domain");
    }
    value->Int = contains(element) ? 1 : 0;
}

void Set::valuesAssign(int count, int* tuples, q7ifc::Value* values, bool, int& error)
{
    checkWritable(error);
    if (count >= 1)
        requireTuple(tuples, error);
    WriteScope write(*this);
    for (int i = 0; i < count; ++i)
    {
        // With one dimension, each tuple is a single number. A bad element stops the loop, and
        // this loop does not undo the ones before it.
        const int element = tuples[i];
        if (!checkElementInSuperSet(element))
            fail(error, 139, "element not in declaration domain");
        if (values[i].Int != 0)
            insertElement(element);
        else if (removeElement(element))
            write.noteRemoval();
    }
}

void Set::next(int& position, int* count, int* tuples, q7ifc::Value* values, bool, int& error)
{
    checkPosition(position, error);
    const int size = static_cast<int>(m_Elements.size());
    int delivered = 0;
    // position is the index of the next member to deliver. With 5 members, position 3 and a count
    // of 4, two are delivered and both position and count end as 5 and 2.
    while (delivered < *count && position < size)
    {
        tuples[delivered] = m_Elements[position];
        values[delivered].Int = 1;
        ++delivered;
        ++position;
    }
    // Only a request for exactly one element fails at the end; a larger request returns normally
    // with a count of 0.
    if (delivered == 0 && *count == 1)
        fail(error, 124, "No next Element");
    *count = delivered;
}

void Set::search(int& position, int* tuple, q7ifc::Value* value, bool, int& error)
{
    requireTuple(tuple, error);
    const int element = tuple[0];
    if (!checkElementInSuperSet(element))
        fail(error, 139, "Element not in Domain Set");
    // Finds the element itself or the next larger member. In {2, 4, 7} a search for 5 gives 7 and
    // position 3, one past its index, so that next goes on behind it.
    auto found = std::lower_bound(m_Elements.begin(), m_Elements.end(), element);
    if (found == m_Elements.end())
        fail(error, 145, "Search after last element!");
    tuple[0] = *found;
    value->Int = 1;
    position = static_cast<int>(found - m_Elements.begin()) + 1;
}

void Set::empty(int& error)
{
    checkWritable(error);
    m_Elements.clear();
    for (Data* dependent : m_Dependents)
    {
        // A dependent set must become empty too, as it may hold only its parent's elements. Other
        // dependents keep their content and only get a new version.
        if (auto* set = dynamic_cast<Set*>(dependent))
            set->empty(error);
        else
            dependent->raiseVersion();
    }
    raiseVersion();
}

int Set::copyData(Data* source)
{
    auto* other = dynamic_cast<Set*>(source);
    if (!other || source->getDimensionCount() != 1)
        return 1;
    int error = 0;
    empty(error);
    bool added = false;
    // Elements missing one level up are left out without an error. insertElement stands left of
    // the || so that it still runs once added is true.
    for (int element : other->m_Elements)
        if (checkElementInSuperSet(element))
            added = insertElement(element) || added;
    if (added)
        raiseVersion();
    return 0;
}

void Set::insertRecursive(int count, int* elements)
{
    std::vector<int> added;
    for (int i = 0; i < count; ++i)
        if (insertElement(elements[i]))
            added.push_back(elements[i]);
    if (added.empty())
        return;
    raiseVersion();
    // Only the new elements go up, since the old members are in the parent already: adding {4, 6}
    // to {2, 4} passes on just 6.
    if (auto* parent = dynamic_cast<Set*>(getIndexDomain(0)))
        parent->insertRecursive(static_cast<int>(added.size()), added.data());
}

bool Set::checkElementInSuperSet(int element)
{
    auto* parent = dynamic_cast<Set*>(getIndexDomain(0));
    return parent && parent->contains(element);
}

void Set::deleteElements(int count, int* elements, int& error)
{
    if (count <= 0)
        return;
    // Raised before the loop, so a call that fails halfway has still changed the versions.
    raiseVersion();
    raiseDependentVersions();
    std::vector<int> removed;
    try
    {
        for (int i = 0; i < count; ++i)
        {
            if (!removeElement(elements[i]))
                fail(error, 134, "element not in set!");
            removed.push_back(elements[i]);
        }
    }
    catch (...)
    {
        // A subset never keeps an element its parent lost.
        removeFromDependents(removed);
        throw;
    }
    removeFromDependents(removed);
}

void Set::removeFromDependents(const std::vector<int>& removed)
{
    if (removed.empty())
        return;
    for (Data* dependent : m_Dependents)
    {
        auto* set = dynamic_cast<Set*>(dependent);
        if (!set)
            continue;
        // Only what this dependent really lost goes further down: its own subsets cannot hold an
        // element that it did not have.
        std::vector<int> lost;
        for (int element : removed)
            if (set->removeElement(element))
                lost.push_back(element);
        if (!lost.empty())
        {
            set->raiseVersion();
            set->removeFromDependents(lost);
        }
    }
}

bool Set::contains(int element) const
{
    return std::binary_search(m_Elements.begin(), m_Elements.end(), element);
}

void Set::fill(const std::vector<int>& elements)
{
    m_Elements = elements;
    // The input may come in any order and with repeats: {7, 2, 2} becomes {2, 7}. Sorting must
    // come first, as std::unique only drops neighbouring duplicates.
    std::sort(m_Elements.begin(), m_Elements.end());
    m_Elements.erase(std::unique(m_Elements.begin(), m_Elements.end()), m_Elements.end());
}

bool Set::insertElement(int element)
{
    auto place = std::lower_bound(m_Elements.begin(), m_Elements.end(), element);
    if (place != m_Elements.end() && *place == element)
        return false;
    m_Elements.insert(place, element);
    return true;
}

bool Set::removeElement(int element)
{
    auto place = std::lower_bound(m_Elements.begin(), m_Elements.end(), element);
    if (place == m_Elements.end() || *place != element)
        return false;
    m_Elements.erase(place);
    return true;
}

} // namespace MockVelmo
