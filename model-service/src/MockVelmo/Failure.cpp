/*
 * Stores the code in error first and then throws the text, so a call never returns normally.
 */
#include "MockVelmo/Failure.h"

#include <stdexcept>

namespace MockVelmo {

void fail(int& error, int code, const std::string& text)
{
    error = code;
    throw std::runtime_error(text);
}

} // namespace MockVelmo
