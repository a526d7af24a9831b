// How generated code names one remote method.
#pragma once

namespace ZERB {

// A constant of generated code: the method's id and its name. A request names the method by id or
// by name, as the packet's encoding prefers. The name is static.
struct MethodInfo
{
    int id;
    char const* name;
};

} // namespace ZERB
