// A proxy description and the parts cut from it.
#pragma once

#include "Pathwick/IProxy.h"

#include <string>

namespace Pathwick {

// Value type. Filled once by its result before anyone else sees it, read-only afterwards; no lock.
// Accepted shape: [scheme "://"] [user [":" password] "@"] host [":" port] ["/" anything].
// Parsing never fails: a missing part stays empty, the port keeps the low 16 bits of what strtol
// reads (no range check), and a bracketed IPv6 address is not recognised.
class Proxy : public virtual IProxy
{
public:
    Proxy() = default;

    const char* desc() const override;
    const char* scheme() const override;
    const char* username() const override;
    const char* password() const override;
    const char* hostname() const override;
    unsigned short port() const override;

    // Replaces the description and every part; pointers handed out before become invalid.
    // Throws only std::bad_alloc.
    void set(const std::string& description);

private:
    void parseDescription();

    std::string m_description;
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::string m_hostname;
    unsigned short m_port = 0;
};

} // namespace Pathwick
