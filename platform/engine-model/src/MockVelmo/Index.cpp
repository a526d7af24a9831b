/*
 * Ties a name to a set, registered as the index domain of its single position, and refuses
 * everything that concerns values. The attribute queries throw without an error code, while the
 * value operations report 111.
 */
#include "MockVelmo/Index.h"

#include "MockVelmo/Failure.h"

#include <stdexcept>

namespace MockVelmo {

Index::Index(const std::string& name, Data* set) : Data(name, 1, IndexType, 1)
{
    AddIndexDomain(set);
}

int Index::getCard(bool)
{
    throw std::runtime_error("Index has no card");
}

void Index::getDefault(q7ifc::Value*)
{
    throw std::runtime_error("Index has no default");
}

void Index::getStorageType(int*)
{
    throw std::runtime_error("Index has no storage type");
}

void Index::retrieve(int*, q7ifc::Value*, bool, int& error)
{
    fail(error, 111, "cannot retrieve the value of an index");
}

void Index::valuesAssign(int, int*, q7ifc::Value*, bool, int& error)
{
    // The writable test comes first, so a read-only index reports 125 instead of 111.
    checkWritable(error);
    fail(error, 111, "Cannot assign on an index");
}

void Index::next(int& position, int*, int*, q7ifc::Value*, bool, int& error)
{
    // Before a reset the caller gets 123; only then does 111 apply.
    checkPosition(position, error);
    fail(error, 111, "Cannot next on an index");
}

void Index::search(int&, int*, q7ifc::Value*, bool, int& error)
{
    fail(error, 111, "Do not call search on a index!");
}

void Index::empty(int& error)
{
    checkWritable(error);
    fail(error, 111, "Do not call empty on an index!");
}

} // namespace MockVelmo
