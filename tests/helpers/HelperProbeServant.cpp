/*
 * Answers remote probe calls with the caller's text or this process's id.
 */
#include "HelperProbeServant.h"

#include <unistd.h>

namespace helpers {

std::wstring HelperProbeServant::echo(wchar_t const* text)
{
    return text;
}

int HelperProbeServant::processId()
{
    return static_cast<int>(getpid());
}

} // namespace helpers
