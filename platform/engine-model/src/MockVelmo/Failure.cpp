/*
 * Stores the code before throwing, so whoever catches the exception finds error already set.
 */
#include "MockVelmo/Failure.h"

#include <stdexcept>

namespace MockVelmo {

void fail(int& error, int code, const std::string& text)
{
    error = code;
    throw std::runtime_error(text);
}

void requireTuple(const int* tuple, int& error)
{
    if (!tuple)
        fail(error, 139, "no tuple given");
}

} // namespace MockVelmo
