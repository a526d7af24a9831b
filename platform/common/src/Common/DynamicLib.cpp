/*
 * Loads one shared library at a time and looks up symbols in it, keeping a text for the latest
 * failure. A later success does not clear that text.
 */
#include "Common/DynamicLib.h"

#include <dlfcn.h>

namespace Common {

namespace {

// dlerror clears its message as it returns it, so it is read once; with none pending it returns
// null.
std::string loaderError(const char* fallback)
{
    const char* text = dlerror();
    return text ? text : fallback;
}

} // namespace

DynamicLib::DynamicLib() : m_handle(nullptr) {}

bool DynamicLib::Open(const char* file)
{
    // The previous library is given up first, even if loading the new one then fails.
    Close();
    m_handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle)
    {
        m_lastError = loaderError("cannot load the library");
        return false;
    }
    return true;
}

void* DynamicLib::GetProcAddress(const char* name)
{
    if (!m_handle)
    {
        m_lastError = "no library open";
        return nullptr;
    }
    dlerror(); // a null symbol value is told apart from a missing one only through dlerror
    void* address = dlsym(m_handle, name);
    if (!address)
        m_lastError = loaderError("symbol not found");
    return address;
}

void DynamicLib::Close()
{
    if (!m_handle)
        return;
    if (dlclose(m_handle) != 0)
        m_lastError = loaderError("cannot unload the library");
    m_handle = nullptr;
}

const std::string& DynamicLib::lastError() const
{
    return m_lastError;
}

} // namespace Common
