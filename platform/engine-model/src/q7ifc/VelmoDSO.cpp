/*
 * Opens the plugin library, fetches its entry point and keeps the interface that returns; a
 * non-null m_Interface marks the loaded state, which both loading and unloading test first.
 */
#include "q7ifc/VelmoDSO.h"

#include <stdexcept>
#include <string>

namespace q7ifc {

namespace {

const char* const pluginFile = "libq7uco_ifc.so";
const char* const entryPoint = "getInterface";

typedef IVelmo* (*GetInterfaceFunction)();

} // namespace

VelmoDSO::VelmoDSO() = default;

VelmoDSO::~VelmoDSO()
{
    unloadVelmo();
}

void VelmoDSO::loadVelmo()
{
    if (m_Interface)
        throw std::runtime_error("interface already loaded");
    if (!m_Library.Open(pluginFile))
        throw std::runtime_error(std::string("unable to load '") + pluginFile + "' : " + m_Library.lastError());
    auto getInterface = reinterpret_cast<GetInterfaceFunction>(m_Library.GetProcAddress(entryPoint));
    if (!getInterface)
    {
        // Close here, since unloadVelmo returns early while m_Interface is null and would leave
        // the library open.
        m_Library.Close();
        throw std::runtime_error("unable to locate getInterface method");
    }
    m_Interface = getInterface();
    if (!m_Interface)
    {
        m_Library.Close();
        throw std::runtime_error("getInterface did not return a proper interface");
    }
}

void VelmoDSO::unloadVelmo()
{
    if (!m_Interface)
        return;
    // Cleared before closing, so the pointer does not outlive the library.
    m_Interface = nullptr;
    m_Library.Close();
}

} // namespace q7ifc
