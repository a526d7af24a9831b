// What counts as one client where the resolve tasks' places are shared by client.
#pragma once

#include <string>

namespace ZERB {

// The key of the client at remoteUri (a channel's remote URI, "tcp://[2001:db8::7]:50312"):
// - an IPv4 address as it is ("192.0.2.7");
// - an IPv4-mapped IPv6 address (::ffff:192.0.2.7) as its IPv4 address, which it is;
// - any other IPv6 address as its network of ipv6PrefixLength bits, written with that length
//   ("2001:db8::/64"), its zone left out: one host commonly holds a whole /64 and picks any address
//   of it, so counting addresses one by one would let it count as many clients as it likes.
// A URI whose host is no IP address (or that is no URI) is its own key. ipv6PrefixLength is taken
// within 0 to 128. No state; any thread.
std::string clientAddressKey(const std::string& remoteUri, int ipv6PrefixLength);
// The same for the host part of such a URI (an address without brackets, "192.0.2.7", "2001:db8::7").
std::string clientAddressKeyOfHost(const std::string& host, int ipv6PrefixLength);

} // namespace ZERB
