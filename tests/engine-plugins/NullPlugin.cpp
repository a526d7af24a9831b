// A test plug-in whose entry point hands out no engine.
#include "q7uco_ifc_export.h"

#include "q7ifc/IVelmo.h"

extern "C" Q7UCO_IFC_EXPORT q7ifc::IVelmo* getInterface()
{
    return nullptr;
}
