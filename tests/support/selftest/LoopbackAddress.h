#pragma once

#include <string>

namespace selftest {

// The index-th loopback address from 127.0.0.1 on whose last byte is neither 0 nor 255 (254 a
// block). Where each such address is made its own source (a route "local A/32 dev lo src A", as
// scripts/lib/sessions.sh's own_source_addresses adds in a network namespace), a client that
// connects to address i comes from address i, as an independent client on a machine of its own.
inline std::string loopbackAddress(int index)
{
    const long value = (127L << 24) + (index / 254) * 256 + index % 254 + 1;
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
           std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

} // namespace selftest
