// Secrets never reach a log line or an error text: the one place that masks them.
//
// Whatever shows a URI or an option string to a person goes through these functions; what is
// passed on to a transport or a peer stays unchanged.
#pragma once

#include "trellon_export.h"

#include <string>

namespace net {

// "user:secret" -> "user:***"; user info without a password comes back as it is.
std::string maskUserInfo(const std::string& userInfo);

// A URI text with the password of its user info masked, found where net::URI::FromString would
// find the user info; a text without "://" or without user info comes back unchanged. For texts
// that may not parse; a parsed URI has ToMaskedString.
TRELLON_EXPORT std::string maskUriSecrets(const std::string& uriText);

// A proxy description as a lookup gives it ([scheme://][userinfo@]host[:port][path]) with the
// password of its user info masked, with or without a scheme: "user:secret@host:8080" ->
// "user:***@host:8080".
std::string maskProxyDescription(const std::string& description);

// An option string ("Key=value;...") with the value of every item whose name ends in "Password"
// replaced by "***" ("PrivatePassword=***"); everything else, separators included, as written.
// Null gives the empty text.
TRELLON_EXPORT std::string maskOptionSecrets(const char* options);

} // namespace net
