// The plug-in's entry point, the only name it exports.
#include "q7uco_ifc_export.h"

#include "q7ifc/Velmo3Uco.h"

// The process's one adapter: built by the first call (once, even when first calls race; a
// construction that throws leaves nothing behind and the next call tries again), destroyed when
// the plug-in is unloaded or the process ends. The pointer is the interface's; the caller never
// deletes it.
extern "C" Q7UCO_IFC_EXPORT q7ifc::IVelmo* getInterface()
{
    static q7ifc::Velmo3Uco g_VelmoUco;
    return &g_VelmoUco;
}
