/*
 * Reduces a peer's URI or host to a text key, so that addresses counted as one client compare
 * equal. clientAddressKey cuts out the host and leaves the choice of form to
 * clientAddressKeyOfHost, which tries IPv4 first, then IPv6.
 */
#include "ZERB/connection/ClientAddressKey.h"

#include "net/URI.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace ZERB {

namespace {

std::string textOf(int family, const void* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(family, address, text, sizeof(text)) ? std::string(text) : std::string();
}

} // namespace

std::string clientAddressKey(const std::string& remoteUri, int ipv6PrefixLength)
{
    std::string host;
    try
    {
        host = net::URI::FromString(remoteUri).getHost();
    }
    catch (const std::exception&)
    {
        return remoteUri;
    }
    const std::string key = clientAddressKeyOfHost(host, ipv6PrefixLength);
    // An empty host gives an empty key; the whole URI then stands in for it.
    return key.empty() ? remoteUri : key;
}

std::string clientAddressKeyOfHost(const std::string& host, int ipv6PrefixLength)
{
    // A link-local address names its link after '%': the same client whichever link it came over.
    const std::string numeric = host.substr(0, host.find('%'));
    in_addr v4{};
    // Dotted decimal as inet_pton reads it has one spelling: its own.
    if (inet_pton(AF_INET, numeric.c_str(), &v4) == 1)
        return numeric;
    in6_addr v6{};
    if (inet_pton(AF_INET6, numeric.c_str(), &v6) != 1)
        return host;
    if (IN6_IS_ADDR_V4MAPPED(&v6))
    {
        // The IPv4 address is the last 4 of the 16 bytes, already in network order.
        std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
        return textOf(AF_INET, &v4);
    }
    const int bits = std::min(std::max(ipv6PrefixLength, 0), 128);
    // Clears each bit behind the prefix, highest bit of a byte first: with 64, bit 64 is the top
    // bit of byte 8.
    for (int bit = bits; bit < 128; ++bit)
        v6.s6_addr[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    return textOf(AF_INET6, &v6) + "/" + std::to_string(bits);
}

} // namespace ZERB
