// A plug-in as the unload check sees one: its text formatting instantiates standard templates
// whose static tables the compiler would otherwise make GNU-unique.
#include <string>

extern "C" __attribute__((visibility("default"))) unsigned long probeTextLength(unsigned value)
{
    return std::to_string(value).size();
}
