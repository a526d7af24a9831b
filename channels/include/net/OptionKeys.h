// The keys of the transports' option strings ("Key=value;..."): which ones the channel library
// reads, and which of those hold nothing secret. Keys are matched exactly, letter case included.
// Also the options of this kit's programs (the gateway, the model host), whose values a log line
// of a started program's arguments may show.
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

// Whether scheme names one of this kit's transports ("tcp", "ssl", "https", "ws", "wss"), as
// written.
TRELLON_EXPORT bool isTransportScheme(const std::string& scheme);

// The key a transport reads that key, read by none, is a slip of (Common::Spelling::slipOf:
// "certificatefile" -> "CertificateFile", "NoCertfy" -> "NoCertify"). Empty for a key that is
// read, or like none.
TRELLON_EXPORT std::string misspeltOptionKey(const std::string& key);

// The file name of the gateway program; "q7rapihost" is the model host's.
TRELLON_EXPORT extern const char kGatewayProgram[];

// Whether program (a path as a rule names it, or a bare name) is one of this kit's programs, the
// gateway or the model host, by its file name alone: the kit installs them side by side under
// these names, and where one lies may change with each installation. Only on their command lines
// are their options known (isProgramOption); on another program's a word spelt alike may take
// anything.
TRELLON_EXPORT bool isKitProgram(const std::string& program);

// What the value of an option of this kit's programs holds.
enum class ProgramOptionValue
{
    None,        // a switch: the argument after it is none of its
    Public,      // a path, a number or a URI, public by its kind; anything else there may be a secret
    OptionString // an option string ("--listenoptions")
};

// Whether name, written whole as the programs read it (dashes included, letter case as written:
// "--listenuri", "--listen-uri", "--closetimeout"), is an option of the gateway or the model host;
// value then says what its value holds. Short forms are none: "-p" of another program may well
// take a password. Says nothing of whose command line name stands on: see isKitProgram.
TRELLON_EXPORT bool isProgramOption(const std::string& name, ProgramOptionValue& value);

} // namespace net
