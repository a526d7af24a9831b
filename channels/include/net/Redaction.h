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
    // The key a transport reads that key is a slip of (net::misspeltOptionKey), or empty.
    std::string meant;
    // Nothing of the item is shown: it may be the rest of the secret value before it.
    bool hidden = false;
};

// The items of an option string, split at ";" as the transports split them (a final ";" ends the
// text without adding an item; null and the empty text have none), each as it is shown: only what
// is known to be public is. The item of a key that a transport reads and whose value holds
// nothing secret (net::isPublicOptionKey) as written; of any other key, the pass phrase and every
// unknown key included, "Key=***" (an item without "=" holds no value: its key alone). A value
// cannot hold ";", so an item may be the rest of a secret value before it: one that directly
// follows a value that may be secret (of the pass phrase, or of a key like no key a transport
// reads), or a hidden item, and whose key is neither one a transport reads nor a slip of one
// (net::misspeltOptionKey), is hidden and shown as "***" whole, its key too. The value of a slip
// of a public key ("certificatefile") is shown as "***" but hides nothing after it.
TRELLON_EXPORT std::vector<ShownOptionItem> showOptionItems(const char* options);

// An option string as it is shown: its items as showOptionItems shows them, with the separators
// as written, a final ";" included ("CertificateFile=a.pem;PrivatePassword=***;***;"). Null gives
// the empty text.
TRELLON_EXPORT std::string maskOptionSecrets(const char* options);

// A program's command line (its arguments after program, the program's path as it is started) as
// it is shown, one text per argument: only what is known to be public is shown, every other word as
// "***". An argument holding blanks is judged word by word, its blanks kept. Shown:
//  - on a command line of this kit's programs (net::isKitProgram), an option of theirs
//    (net::isProgramOption) and, of its value (the whole next argument, or what follows "="), what
//    is public by its kind: a number, a path, or a URI of one of the kit's transports
//    (net::isTransportScheme) with its user info and query values masked
//    (Common::Redaction::maskUriCredentials); an option string as maskOptionSecrets shows it. Any
//    other value there is "***". On another program's command line such a name is an option like
//    any other (below): that program may read anything under it;
//  - a text of filledByGateway (the gateway's own port and address), or a URI of one of the kit's
//    transports whose host and port are one, wherever it stands, masked as a URI;
//  - an option's name: "--" and letters, digits, "_", "-" and "." ("--dbpass", its value after "="
//    hidden), or "-" and a letter ("-p"; a value glued to it as "-p***", "=" and all);
//  - a key of letters, digits, "_", "-" and "." and the "=" or ":" after it ("password:***",
//    "admin:***"), not its value; a word ending in "=" is a value (base64 ends so);
//  - a number ("30", "-5") and a path ("/", "./", "../" or "~/" and printable ASCII without any of
//    ":@?#;="), unless a value hidden before it in the same argument may go on in it;
//  - "-" and "--" alone.
// Every other word is hidden (a bare word, a URI, JSON, a word holding a byte outside ASCII), and
// so is every value: the word after an option that is no switch of the kit's programs (when that
// one starts with "-" as well, the one after it too) and after "key:". Options are matched as
// written, letter case included.
TRELLON_EXPORT std::vector<std::string> maskArguments(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::vector<std::string>& filledByGateway = {});

// One argument of program's command line, on its own, as maskArguments shows it: for the texts that
// quote one argument.
TRELLON_EXPORT std::string maskArgumentSecrets(const std::string& program, const std::string& argument);

} // namespace net
