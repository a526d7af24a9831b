// One proxy named by a lookup: its description text and the parts cut from it.
#pragma once

namespace Pathwick {

// Read-only view handed out by a lookup result (IResult::proxy). Not reference-counted: the result
// owns the proxy, and the returned pointers stay valid while the result lives.
class IProxy
{
public:
    // The description exactly as the lookup gave it; never null.
    virtual const char* desc() const = 0;
    // The part, or null when the description has none.
    virtual const char* scheme() const = 0;
    virtual const char* username() const = 0;
    virtual const char* password() const = 0;
    // Never null; empty when the description is empty.
    virtual const char* hostname() const = 0;
    // 0 when the description names no port.
    virtual unsigned short port() const = 0;
    virtual ~IProxy() = default;
};

} // namespace Pathwick
