// The loader of the engine adapter plug-in.
#pragma once

#include "q7ifc/VelmoStub.h"

#include "Common/DynamicLib.h"

namespace q7ifc {

// A forwarder whose engine comes from the plug-in "libq7uco_ifc.so", opened by that bare name so
// the dynamic loader's search path decides which file is used. Empty (m_Interface null, library
// closed) after construction and after unloadVelmo; loaded (m_Interface set, library open) after a
// successful loadVelmo. The plug-in owns the engine it hands out; it lives until the library is
// closed. No lock: loadVelmo runs before the session takes its engine lock, unloadVelmo under it.
class VelmoDSO : public virtual VelmoStub
{
public:
    VelmoDSO();
    // Unloads the plug-in if it is still loaded.
    ~VelmoDSO() override;
    VelmoDSO(const VelmoDSO&) = delete;
    VelmoDSO& operator=(const VelmoDSO&) = delete;

    // Opens the plug-in, looks up its "getInterface", calls it once and installs the engine it
    // returns. Throws std::runtime_error when already loaded (nothing changes), or when the library
    // cannot be opened, lacks the entry point or hands out no engine (the object stays empty and
    // the library is closed again).
    void loadVelmo();
    // Clears m_Interface, then closes the library. Nothing happens when empty.
    void unloadVelmo();

private:
    Common::DynamicLib m_Library;
};

} // namespace q7ifc
