// Secrets never reach a log line or an error text: the channel library's face of the masking.
//
// Whatever shows a URI, a proxy description or an option string to a person goes through these
// functions; what is passed on to a transport or a peer stays unchanged. The password of a URI
// or a proxy description is hidden by libcommon's one routine (Common::Redaction), which
// libpathwick uses as well.
#pragma once

#include "trellon_export.h"

#include <string>
#include <vector>

namespace net {

// A URI text with the password of its user info masked ("tcp://user:***@host:1"), with or
// without a scheme; see Common::Redaction::maskPassword for where the user info ends. For texts
// that may not parse; a parsed URI has ToMaskedString.
TRELLON_EXPORT std::string maskUriSecrets(const std::string& uriText);

// A proxy description as a lookup gives it ([scheme://][userinfo@]host[:port][path]) masked as the
// proxy library reads it, see Common::Redaction::maskProxyPassword: "user:secret@host:8080" ->
// "user:***@host:8080", "DOMAIN/user:secret@host:8080" -> "DOMAIN/user:***@host:8080".
TRELLON_EXPORT std::string maskProxyDescription(const std::string& description);

// One item of an option string as it is shown to a person.
struct ShownOptionItem
{
    // The item as shown.
    std::string text;
    // The key as written; empty for a hidden item.
    std::string key;
    // Nothing of the item is shown: it may be the rest of the value before it.
    bool hidden = false;
};

// The items of an option string, split at ";" as the transports split them (a final ";" ends the
// text without adding an item; null and the empty text have none), each as it is shown: only what
// is known to be public is. The item of a key that a transport reads and whose value holds
// nothing secret (net::isPublicOptionKey) as written; of any other key, the pass phrase and every
// unknown key included, "Key=***" (an item without "=" holds no value: its key alone). A value
// cannot hold ";": an item that is no key a transport reads and directly follows a value shown as
// "***" (or a hidden item) may be the rest of that value, and is shown as "***" whole, its key too.
TRELLON_EXPORT std::vector<ShownOptionItem> showOptionItems(const char* options);

// An option string as it is shown: its items as showOptionItems shows them, with the separators
// as written, a final ";" included ("CertificateFile=a.pem;PrivatePassword=***;***;"). Null gives
// the empty text.
TRELLON_EXPORT std::string maskOptionSecrets(const char* options);

// A program's command-line argument as it is shown: a URI or an option string masked as above,
// also as the value of an option ("--listen-uri=tcp://user:***@host:1",
// "--options=PrivatePassword=***"), and the whole value of an option whose name ends in
// "password" in any case ("--password=***").
TRELLON_EXPORT std::string maskArgumentSecrets(const std::string& argument);

} // namespace net
