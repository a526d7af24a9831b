// Texts of an action that a request must never fill: what a client sends reaches the expression's
// named groups, and a group used there would let it pick the program to start or the names of its
// environment variables.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zerbsvc {

// Implemented by actions beside IAction; the rule loader asks for it by dynamic_cast.
class ICaptureFreeTexts
{
public:
    // Each text with what it is, for the refusal ("argument 0", "the name of environment
    // variable 2"). Called once, when the rule is loaded.
    virtual std::vector<std::pair<std::string, std::string>> getCaptureFreeTexts() const = 0;

protected:
    ~ICaptureFreeTexts() {}
};

} // namespace zerbsvc
