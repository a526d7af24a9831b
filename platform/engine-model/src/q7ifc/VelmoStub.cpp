/*
 * Forwards each listed operation to the object behind m_Interface and returns its result
 * unchanged.
 */
#include "q7ifc/VelmoStub.h"

namespace q7ifc {

// Every operation calls through this pointer, so it must be set before the first one runs.
VelmoStub::VelmoStub() : m_Interface(nullptr) {}

VelmoStub::~VelmoStub() = default;

#define Q7IFC_DEFINE_OPERATION(number, name, parameters, arguments)                                                    \
    int VelmoStub::name parameters                                                                                     \
    {                                                                                                                  \
        return m_Interface->name arguments;                                                                            \
    }
Q7IFC_VELMO_OPERATIONS(Q7IFC_DEFINE_OPERATION)
#undef Q7IFC_DEFINE_OPERATION

} // namespace q7ifc
