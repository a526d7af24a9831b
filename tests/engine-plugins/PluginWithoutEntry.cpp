// A test plug-in that lacks the entry point.
#include "q7uco_ifc_export.h"

extern "C" Q7UCO_IFC_EXPORT int getInterfaceVersion()
{
    return 1;
}
