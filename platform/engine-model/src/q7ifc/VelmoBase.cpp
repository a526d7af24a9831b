/*
 * Gives every listed operation a default body that returns 0 and leaves its output parameters
 * unwritten, so a derived class need override only what it supports.
 */
#include "q7ifc/VelmoBase.h"

namespace q7ifc {

namespace {

// Binding the parameters by reference counts as using them, which avoids unused-parameter warnings
// without reading through any pointer.
template <class... Arguments>
void leaveUntouched(const Arguments&...)
{
}

} // namespace

VelmoBase::~VelmoBase() = default;

#define Q7IFC_DEFINE_OPERATION(number, name, parameters, arguments)                                                    \
    int VelmoBase::name parameters                                                                                     \
    {                                                                                                                  \
        leaveUntouched arguments;                                                                                      \
        return 0;                                                                                                      \
    }
Q7IFC_VELMO_OPERATIONS(Q7IFC_DEFINE_OPERATION)
#undef Q7IFC_DEFINE_OPERATION

} // namespace q7ifc
