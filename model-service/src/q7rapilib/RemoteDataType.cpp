/*
 * Classifies an engine identifier by querying its attributes and reducing the answers to one
 * RemoteDataType value plus a dimension. Sets are recognised first and get dimension 1; for the
 * rest, dimension 0 picks the scalar kind and any other the multi-dimensional one.
 * fitsExpectedType and pronounceDataType then work on the number alone, relying on each family's
 * members being numbered consecutively.
 */
#include "q7rapilib/RemoteDataType.h"

#include "q7ifc/IVelmo.h"

#include <cstring>

namespace q7rapilib {

namespace {

// The engine's attribute types and storage classes the mapping distinguishes.
const int kEngineRootSet = 1;
const int kEngineSubset = 2;
const int kEngineNumeric = 30;
const int kEngineElement = 31;
const int kEngineString = 32;
const int kEngineVariable = 40;
const int kEngineElementVariable = 70;
const int kStorageDouble = 1;
const int kStorageInteger = 2;
const int kStorageBinary = 3;

int byDimension(int dimension, int scalar, int multiDimensional)
{
    return dimension == 0 ? scalar : multiDimensional;
}

} // namespace

void pronounceDataType(int type, std::ostringstream& out)
{
    // The ranges include the family values themselves; 0, 1 and gaps such as 12 to 15 fall through
    // to the last branch.
    if (type >= AnySet && type <= IntegerSubsetType)
        out << "Set";
    else if (type >= AnyScalar && type <= StringScalar)
        out << "Scalar";
    else if (type >= AnyMultiDimensional && type <= StringMultiDimensional)
        out << "Multidimensional";
    else
        out << "Something different";
}

// Only a family value widens the match: expected AnySet (8) accepts 11, but expected SubsetType
// (10) refuses IntegerSubsetType (11). AnyDataType accepts even NoDataType.
bool fitsExpectedType(int expected, int actual)
{
    if (expected == actual || expected == AnyDataType)
        return true;
    switch (expected)
    {
    case AnySet:
        return actual >= RootSetType && actual <= IntegerSubsetType;
    case AnyScalar:
        return actual >= BoolScalar && actual <= StringScalar;
    case AnyMultiDimensional:
        return actual >= BoolMultiDimensional && actual <= StringMultiDimensional;
    default:
        return false;
    }
}

int getDataType(q7ifc::IVelmo* engine, int handle, int& dimension)
{
    int type = 0;
    if (!engine->AttributeType(handle, &type))
    {
        dimension = -1;
        return NoDataType;
    }
    if (type == kEngineRootSet)
    {
        dimension = 1;
        return RootSetType;
    }
    if (type == kEngineSubset)
    {
        dimension = 1;
        int root = 0;
        char name[256] = {};
        q7ifc::StringRecord record{static_cast<int>(sizeof name), name};
        // strncmp looks at eight characters only, so a longer root name with the same start can be
        // turned away only by the length test. If either query fails, the identifier still counts
        // as a plain subset.
        if (engine->AttributeRootDomain(handle, &root) && engine->AttributeName(root, &record) && record.Length == 9 &&
            std::strncmp(name, "Integers", 8) == 0)
            return IntegerSubsetType;
        return SubsetType;
    }
    int fullDimension = 0;
    int slicedDimension = 0;
    if (!engine->AttributeDimension(handle, &fullDimension, &slicedDimension))
    {
        dimension = -1;
        return NoDataType;
    }
    dimension = fullDimension;
    switch (type)
    {
    case kEngineNumeric:
    case kEngineVariable:
    {
        int storage = 0;
        engine->AttributeStorage(handle, &storage);
        if (storage == kStorageDouble)
            return byDimension(dimension, DoubleScalar, DoubleMultiDimensional);
        // Binary storage is handed out as integer, so this function returns no Bool kind: a
        // variable of dimension 2 with binary storage becomes IntMultiDimensional (34).
        if (storage == kStorageInteger || storage == kStorageBinary)
            return byDimension(dimension, IntScalar, IntMultiDimensional);
        return byDimension(dimension, ElementScalar, ElementMultiDimensional);
    }
    case kEngineElement:
    case kEngineElementVariable:
        return byDimension(dimension, ElementScalar, ElementMultiDimensional);
    case kEngineString:
        return byDimension(dimension, StringScalar, StringMultiDimensional);
    default:
        dimension = -1;
        return NoDataType;
    }
}

} // namespace q7rapilib
