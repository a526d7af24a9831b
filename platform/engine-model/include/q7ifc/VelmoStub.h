// The forwarder: an engine that passes every operation on to another one.
#pragma once

#include "q7ifc/IVelmo.h"

namespace q7ifc {

// Each operation calls the same operation of m_Interface with the same arguments and returns its
// result unchanged: no lock, check, log or translation, so it inherits the caller's engine lock.
// m_Interface must be set before the first call; the stub does not own it.
class VelmoStub : public virtual IVelmo
{
public:
    VelmoStub();
    ~VelmoStub() override;

#define Q7IFC_DECLARE_OPERATION(number, name, parameters, arguments) int name parameters override;
    Q7IFC_VELMO_OPERATIONS(Q7IFC_DECLARE_OPERATION)
#undef Q7IFC_DECLARE_OPERATION

    // The wrapped engine, null after construction. The session and the loader set it directly.
    IVelmo* m_Interface;
};

} // namespace q7ifc
