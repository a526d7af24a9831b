// Texts of an action into which a request's named groups may go, but only as plain values: a
// value that could be read as an option, a path step or a control sequence is refused before the
// action runs.
#pragma once

#include <string>
#include <vector>

namespace zerbsvc {

// Implemented by actions beside IAction; the rule asks for it by dynamic_cast before it executes
// the action. Must not change once the action is loaded (several requests read it at once).
class ICaptureCheckedTexts
{
public:
    virtual std::vector<std::string> getCaptureCheckedTexts() const = 0;

protected:
    ~ICaptureCheckedTexts() {}
};

} // namespace zerbsvc
