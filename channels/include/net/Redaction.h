// Secrets never reach a log line or an error text: the channel library's face of the masking.
//
// Whatever shows a URI, a proxy description or an option string to a person goes through these
// functions; what is passed on to a transport or a peer stays unchanged. The password of a URI
// or a proxy description is hidden by libcommon's one routine (Common::Redaction), which
// libpathwick uses as well.
#pragma once

#include "trellon_export.h"

#include <string>

namespace net {

// A URI text with the password of its user info masked ("tcp://user:***@host:1"), with or
// without a scheme; see Common::Redaction::maskPassword for where the user info ends. For texts
// that may not parse; a parsed URI has ToMaskedString.
TRELLON_EXPORT std::string maskUriSecrets(const std::string& uriText);

// A proxy description as a lookup gives it ([scheme://][userinfo@]host[:port][path]) masked as the
// proxy library reads it, see Common::Redaction::maskProxyPassword: "user:secret@host:8080" ->
// "user:***@host:8080", "DOMAIN/user:secret@host:8080" -> "DOMAIN/user:***@host:8080".
TRELLON_EXPORT std::string maskProxyDescription(const std::string& description);

// An option string ("Key=value;...") with the value of every item whose name ends in "Password"
// replaced by "***" ("PrivatePassword=***"); everything else, separators included, as written.
// Null gives the empty text.
TRELLON_EXPORT std::string maskOptionSecrets(const char* options);

// A program's command-line argument as it is shown: a URI or an option string masked as above,
// also as the value of an option ("--listen-uri=tcp://user:***@host:1",
// "--options=PrivatePassword=***"), and the whole value of an option whose name ends in
// "password" in any case ("--password=***").
TRELLON_EXPORT std::string maskArgumentSecrets(const std::string& argument);

} // namespace net
