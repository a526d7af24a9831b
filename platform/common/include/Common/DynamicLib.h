// Loading a shared library at run time and finding its symbols.
#pragma once

#include "common_export.h"

#include <string>

namespace Common {

// One loaded library at a time. The destructor does NOT unload it: symbols taken from it (and
// objects whose code lives in it) may outlive this object; call Close to unload. Used by one
// thread at a time.
class COMMON_EXPORT DynamicLib
{
public:
    DynamicLib();

    // Loads file (a path, or a bare name found along the loader's search path), resolving all its
    // symbols now and keeping them local to it. A library still open here is closed first. False on
    // failure, with the loader's text in lastError().
    bool Open(const char* file);
    // The address of the symbol, or null when the library does not have it or is not open (the
    // reason then in lastError()).
    void* GetProcAddress(const char* name);
    // Unloads the library, if one is open.
    void Close();
    // The loader's text for the last failure of this object, empty when none happened.
    const std::string& lastError() const;

private:
    void* m_handle;
    std::string m_lastError;
};

} // namespace Common
