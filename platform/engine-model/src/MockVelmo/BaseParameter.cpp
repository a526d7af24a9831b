/*
 * Keeps a parameter's values in one sorted vector and serves reads, writes and iteration from it
 * by binary search. Caller tuples are first turned into fixed three-element keys by tupleAt, then
 * tested against the current domain sets, then located by find or insertionPoint. Derived classes
 * shape the values through isDefault, cpyValue, storedForm, deleteValue and exportValue, while
 * this code decides when these run. An iteration position is an index into the vector, owned by
 * the caller: search leaves it just behind its hit so that next carries on from there.
 */
#include "MockVelmo/BaseParameter.h"

#include "MockVelmo/Failure.h"
#include "MockVelmo/Set.h"

#include <algorithm>
#include <stdexcept>

namespace MockVelmo {

namespace {

// Compares position by position from the first, so (1, 9, 0) comes before (2, 1, 0). Every binary
// search and insertion must use this same order, or stored tuples can no longer be found.
bool tupleLess(const std::array<int, 3>& left, const std::array<int, 3>& right)
{
    return left < right;
}

} // namespace

BaseParameter::BaseParameter(const std::string& name, int dimension, int type, int storage)
    : Data(name, dimension, type, storage)
{
}

int BaseParameter::getCard(bool raw)
{
    // The raw count includes entries whose elements have since left their sets; they stay stored
    // and are merely hidden from the other count.
    if (raw)
        return static_cast<int>(m_Entries.size());
    return static_cast<int>(std::count_if(m_Entries.begin(), m_Entries.end(),
                                          [this](const Entry& entry) { return inDomains(entry.tuple); }));
}

// A tuple without an entry is no failure: it reads as the default, because defaults are never
// stored. The result of checkDomains is not needed here, since a non-raw tuple outside the domains
// has already failed; a raw read goes on and can still return a value hidden from normal reads.
void BaseParameter::retrieve(int* tuple, q7ifc::Value* value, bool raw, int& error)
{
    // Must come before tupleAt, whose key has room for three elements only.
    checkSupportedDimension(error);
    requireTuple(tuple, error);
    const std::array<int, 3> key = tupleAt(tuple, 0);
    checkDomains(key, raw, error);
    auto found = find(key);
    if (found != m_Entries.end())
        cpyValue(value, found->value);
    else
        getDefault(value);
}

// Writes the block tuple by tuple, without rollback: when one fails, those before it stay written.
// A tuple that occurs twice in the block ends with its last value, as the second round finds the
// entry made by the first. Writing the default over a stored value removes the entry, which keeps
// the vector free of defaults.
void BaseParameter::valuesAssign(int count, int* tuples, q7ifc::Value* values, bool raw, int& error)
{
    checkWritable(error);
    // An empty block has no tuples to look at, so a null tuples pointer is accepted with count 0.
    if (count >= 1)
    {
        checkSupportedDimension(error);
        requireTuple(tuples, error);
    }
    // Created after the checks, so a call they refuse leaves the data version alone. From here on
    // the version rises on every way out, including a failure halfway through the block and a
    // block that changed nothing.
    WriteScope write(*this);
    for (int i = 0; i < count; ++i)
    {
        // Tuples lie back to back: with dimension 2, the tuple for i = 3 starts at tuples[6].
        const std::array<int, 3> key = tupleAt(tuples, i);
        if (!checkDomains(key, raw, error))
            continue;
        auto found = find(key);
        if (isDefault(&values[i]))
        {
            if (found != m_Entries.end())
            {
                // deleteValue takes an index into m_Entries, so it has to run while the entry is
                // still in its place; after the erase the same index would mean the following
                // entry.
                deleteValue(static_cast<int>(found - m_Entries.begin()));
                m_Entries.erase(found);
                // Removals are noted apart from other writes because they also raise the versions
                // of the dependents when the scope ends.
                write.noteRemoval();
            }
            continue;
        }
        // Converted before the old value is dropped, so a refused value leaves the existing entry
        // as it was.
        const q7ifc::Value stored = storedForm(values[i], true, &error);
        if (found != m_Entries.end())
        {
            deleteValue(static_cast<int>(found - m_Entries.begin()));
            found->value = stored;
        }
        else
            m_Entries.insert(insertionPoint(key), Entry{key, stored});
    }
}

// Reads a block of up to *count entries from position on. At the end of the data, a request for
// one entry fails with 124, while a larger request succeeds and returns *count = 0. With five
// visible entries, position 3 and *count 4, it delivers two entries, sets *count to 2 and leaves
// position at 5.
void BaseParameter::next(int& position, int* count, int* tuples, q7ifc::Value* values, bool raw, int& error)
{
    checkPosition(position, error);
    checkSupportedDimension(error);
    const int size = static_cast<int>(m_Entries.size());
    int delivered = 0;
    while (delivered < *count && position < size)
    {
        // The position moves on for skipped entries too, so the next call does not test them
        // again.
        Entry& entry = m_Entries[position++];
        if (!raw && !inDomains(entry.tuple))
            continue;
        // Tuples are packed by the parameter's own dimension, not by the three elements of the
        // key: with dimension 2, the second delivered tuple goes to tuples[2] and tuples[3].
        std::copy(entry.tuple.begin(), entry.tuple.begin() + m_Dimension, tuples + delivered * m_Dimension);
        cpyValue(&values[delivered], entry.value);
        ++delivered;
    }
    if (delivered == 0 && *count == 1)
        fail(error, 124, "No next Element");
    *count = delivered;
}

// Finds the first entry at or after the given tuple and overwrites tuple with the one found. With
// (1,2), (1,5) and (3,1) stored and visible, a search for (1,3) returns (1,5) and sets position to
// 2, so a following next delivers (3,1). Unless raw, the sought tuple itself must lie in the
// domains, even though it need not be stored.
void BaseParameter::search(int& position, int* tuple, q7ifc::Value* value, bool raw, int& error)
{
    checkSupportedDimension(error);
    requireTuple(tuple, error);
    const std::array<int, 3> key = tupleAt(tuple, 0);
    checkDomains(key, raw, error);
    auto found = std::lower_bound(m_Entries.begin(), m_Entries.end(), key,
                                  [](const Entry& e, const std::array<int, 3>& t) { return tupleLess(e.tuple, t); });
    // The hit may be an entry hidden by a change of its sets, so a non-raw search walks on to the
    // next visible one.
    while (found != m_Entries.end() && !raw && !inDomains(found->tuple))
        ++found;
    // The lines below dereference found, so they rely on fail leaving the function by an
    // exception.
    if (found == m_Entries.end())
        fail(error, 145, "Sought further than last element!");
    std::copy(found->tuple.begin(), found->tuple.begin() + m_Dimension, tuple);
    cpyValue(value, found->value);
    position = static_cast<int>(found - m_Entries.begin()) + 1;
}

void BaseParameter::empty(int& error)
{
    checkWritable(error);
    // Each stored value is released while its index is still valid; the entries themselves go
    // afterwards, in one step.
    for (int i = static_cast<int>(m_Entries.size()) - 1; i >= 0; --i)
        deleteValue(i);
    m_Entries.clear();
    raiseVersion();
}

// Returns 1, with this parameter untouched, when the source is of another kind or dimension.
// Otherwise the old content is replaced and the result is 0, even if some tuples were left out.
int BaseParameter::copyData(Data* source)
{
    auto* other = dynamic_cast<BaseParameter*>(source);
    if (!other || other->getDimensionCount() != m_Dimension)
        return 1;
    int error = 0;
    empty(error);
    bool added = false;
    for (int i = 0; i < static_cast<int>(other->m_Entries.size()); ++i)
    {
        const std::array<int, 3> key = other->m_Entries[i].tuple;
        if (!inDomains(key))
            continue;
        // Taken in written form and converted again below, because the stored form of a derived
        // class may mean something only inside the source. The default test uses this parameter's
        // default, which may differ from the source's.
        q7ifc::Value value = other->exportValue(i);
        if (isDefault(&value))
            continue;
        try
        {
            q7ifc::Value stored = storedForm(value, true, &error);
            m_Entries.insert(insertionPoint(key), Entry{key, stored});
            added = true;
        }
        catch (const std::runtime_error&)
        {
            // A value this parameter refuses (an element outside its range) is not taken over.
        }
    }
    if (added)
        raiseVersion();
    return 0;
}

// Keeps only the first eight bytes, which Int shares with Double. The text pointer stays null, so
// no pointer of the caller's is stored; a class with text values has to override this.
q7ifc::Value BaseParameter::storedForm(q7ifc::Value& value, bool, int*)
{
    q7ifc::Value stored = {};
    stored.Double = value.Double;
    return stored;
}

void BaseParameter::deleteValue(int) {}

q7ifc::Value BaseParameter::exportValue(int index)
{
    return m_Entries[index].value;
}

// Shares the ordering of normal writes but passes check as false and does not test for the
// default, so the caller has to leave defaults out itself.
void BaseParameter::insertValue(const std::array<int, 3>& tuple, q7ifc::Value& value)
{
    int error = 0;
    const q7ifc::Value stored = storedForm(value, false, &error);
    auto place = insertionPoint(tuple);
    // insertionPoint returns the place behind an equal tuple, so an existing entry can only be the
    // one just before it.
    if (place != m_Entries.begin() && (place - 1)->tuple == tuple)
        (place - 1)->value = stored;
    else
        m_Entries.insert(place, Entry{tuple, stored});
}

// Unused positions are filled with zero, so whole keys can be compared whatever the dimension.
// With dimension 2, index 1 of {1, 4, 2, 7} gives {2, 7, 0}.
std::array<int, 3> BaseParameter::tupleAt(const int* tuples, int index) const
{
    std::array<int, 3> key = {0, 0, 0};
    std::copy(tuples + index * m_Dimension, tuples + (index + 1) * m_Dimension, key.begin());
    return key;
}

// Tests against the sets as they are now, so an entry can vanish from view and come back without
// being touched. A position whose domain leads to no set puts every tuple outside.
bool BaseParameter::inDomains(const std::array<int, 3>& tuple) const
{
    for (int position = 0; position < m_Dimension; ++position)
    {
        Set* set = domainSet(getIndexDomain(position));
        if (!set || !set->contains(tuple[position]))
            return false;
    }
    return true;
}

// Has three outcomes: true inside the domains, a failure outside them without raw, and false
// outside them with raw.
bool BaseParameter::checkDomains(const std::array<int, 3>& tuple, bool raw, int& error) const
{
    if (inDomains(tuple))
        return true;
    if (!raw)
        fail(error, 139, "Element not in declaration domain");
    return false;
}

void BaseParameter::checkSupportedDimension(int&) const
{
    // Code 0: callers take it for no error, as the engine this mock stands in for would not fail.
    if (m_Dimension < 1 || m_Dimension > 3)
        throw std::runtime_error("not implemented yet in MockVelmo");
}

std::vector<BaseParameter::Entry>::iterator BaseParameter::insertionPoint(const std::array<int, 3>& tuple)
{
    return std::upper_bound(m_Entries.begin(), m_Entries.end(), tuple,
                            [](const std::array<int, 3>& t, const Entry& e) { return tupleLess(t, e.tuple); });
}

// lower_bound yields the first tuple not less than the key, which may be a larger one, hence the
// test for equality.
std::vector<BaseParameter::Entry>::iterator BaseParameter::find(const std::array<int, 3>& tuple)
{
    auto found = std::lower_bound(m_Entries.begin(), m_Entries.end(), tuple,
                                  [](const Entry& e, const std::array<int, 3>& t) { return tupleLess(e.tuple, t); });
    if (found != m_Entries.end() && found->tuple == tuple)
        return found;
    return m_Entries.end();
}

} // namespace MockVelmo
