// The keys of the transports' option strings ("Key=value;..."): which ones the channel library
// reads, and which of those hold nothing secret. Keys are matched exactly, letter case included.
#pragma once

#include "trellon_export.h"

#include <string>

namespace net {

// Whether a transport, or its TLS context, reads key.
TRELLON_EXPORT bool isOptionKey(const std::string& key);

// Whether a transport reads key and its value holds nothing secret: every key the transports and
// their TLS context read but the pass phrase ("PrivatePassword").
TRELLON_EXPORT bool isPublicOptionKey(const std::string& key);

// Whether the channel server of scheme ("tcp", "ssl", "https", "ws", "wss"), or a channel it
// accepts, reads key: the TLS schemes read the keys of their TLS context, the others none. The
// client's keys ("EnableProxy", "ValidateServerName") are read by no server.
TRELLON_EXPORT bool isListenOptionKey(const std::string& scheme, const std::string& key);

} // namespace net
