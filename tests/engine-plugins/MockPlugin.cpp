// The test plug-in that serves the in-memory engine.
#include "q7uco_ifc_export.h"

#include "MockVelmo/VelmoInterface.h"

namespace {

// The one engine of the process, destroyed when the plug-in is unloaded. Its destructor refuses to
// run with a project open, and nothing may throw out of an unload, so a project left open is
// closed first.
class PluginEngine
{
public:
    ~PluginEngine()
    {
        try
        {
            m_Engine.ProjectClose(MockVelmo::VelmoInterface::ProjectHandle, q7ifc::False);
        }
        catch (...)
        {
        }
    }

    q7ifc::IVelmo* get() { return &m_Engine; }

private:
    MockVelmo::VelmoInterface m_Engine;
};

} // namespace

extern "C" Q7UCO_IFC_EXPORT q7ifc::IVelmo* getInterface()
{
    static PluginEngine engine; // created on the first call, once
    return engine.get();
}
