// The kinds of identifier the service hands out as data objects, and how the engine's attributes
// map onto them.
#pragma once

#include <sstream>

namespace q7ifc {
class IVelmo;
}

namespace q7rapilib {

// A family (8 sets, 16 scalars, 32 multi-dimensional identifiers) plus a member; the family value
// itself, and 1, mean "any" and are used only as the expected kind of getData. On the wire as int.
enum RemoteDataType
{
    NoDataType = 0,
    AnyDataType = 1,
    AnySet = 8,
    RootSetType = 9,
    SubsetType = 10,
    IntegerSubsetType = 11,
    AnyScalar = 16,
    BoolScalar = 17,
    IntScalar = 18,
    DoubleScalar = 19,
    ElementScalar = 20,
    StringScalar = 21,
    AnyMultiDimensional = 32,
    BoolMultiDimensional = 33,
    IntMultiDimensional = 34,
    DoubleMultiDimensional = 35,
    ElementMultiDimensional = 36,
    StringMultiDimensional = 37
};

// Writes "Set", "Scalar", "Multidimensional" or "Something different".
void pronounceDataType(int type, std::ostringstream& out);

// Whether an identifier of kind actual may be handed out for the expected kind.
bool fitsExpectedType(int expected, int actual);

// The kind and dimension of an engine identifier handle; 0 (dimension -1) for anything the service
// does not handle, a procedure for instance. A failing attribute call counts as such a kind.
// REQUIRES: the session's engine lock is held and engine is not null.
int getDataType(q7ifc::IVelmo* engine, int handle, int& dimension);

} // namespace q7rapilib
