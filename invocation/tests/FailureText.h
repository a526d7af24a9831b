// The text of the exception an action raises, for tests that compare error texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace zerbtest {

// what() of the std::exception the action raises; "<no exception>" when it returns.
inline std::string failureText(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "<no exception>";
}

} // namespace zerbtest
