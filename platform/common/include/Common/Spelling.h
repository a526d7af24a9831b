// Which known key a key that no reader knows is a slip of: the one suggestion that the gateway makes
// for a key of its configuration file, of an option string and of a rule file.
#pragma once

#include "common_export.h"

#include <string>
#include <vector>

namespace Common {

// Stateless; any thread.
class COMMON_EXPORT Spelling
{
public:
    // The key of known that written is a slip of: the same letters in another case, or, letter case
    // aside, one letter added, left out or replaced, or two neighbours swapped ("certificatefile" ->
    // "CertificateFile", "NoCertfy" -> "NoCertify", "resource" -> "Resource"); the first of known
    // where several are. Empty when written is one of known as it stands, is empty, or is like none.
    static std::string slipOf(const std::string& written, const std::vector<std::string>& known);
};

} // namespace Common
