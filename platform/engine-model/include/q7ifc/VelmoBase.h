// The engine that fails everything: the base of engines that serve only part of the interface.
#pragma once

#include "q7ifc/IVelmo.h"

namespace q7ifc {

// Every operation returns 0, touches none of its arguments and records no error; a class that
// overrides operations to report errors overrides APILastError too. Holds no state.
class VelmoBase : public virtual IVelmo
{
public:
    ~VelmoBase() override;

#define Q7IFC_DECLARE_OPERATION(number, name, parameters, arguments) int name parameters override;
    Q7IFC_VELMO_OPERATIONS(Q7IFC_DECLARE_OPERATION)
#undef Q7IFC_DECLARE_OPERATION
};

} // namespace q7ifc
