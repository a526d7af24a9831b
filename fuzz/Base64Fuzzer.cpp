// libFuzzer target for the JSON encoding's Base64 text (clang, ASan and UBSan).
// Built and run by scripts/fuzz.sh.
// Any text either decodes or is refused with InternalException; what decodes has the length that
// its alphabet characters give; and any bytes encode to text that decodes back to them.
#include "FuzzSupport.h"

#include "JsonEncoding/Base64.h"
#include "JsonEncoding/InternalException.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The number of alphabet characters before the first "=", or -1 when a character outside the
// alphabet and the skipped blanks stands before it.
long alphabetCharacters(const char* text, std::size_t size)
{
    long count = 0;
    for (std::size_t i = 0; i < size; ++i)
    {
        const char c = text[i];
        if (c == '=')
            break;
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        if (c == '\0' || !std::strchr(JsonEncoding::base64_chars, c))
            return -1;
        ++count;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<unsigned char> bytes{1, 2, 3};
    const long characters = alphabetCharacters(text, size);
    try
    {
        JsonEncoding::Base64::decode(text, size, bytes);
        const std::size_t expected =
            static_cast<std::size_t>(characters / 4 * 3 + (characters % 4 > 1 ? characters % 4 - 1 : 0));
        if (characters < 0 || bytes.size() != expected)
            std::abort();
    }
    catch (const JsonEncoding::InternalException&)
    {
        if (characters >= 0)
            std::abort();
    }

    std::string encoded = "earlier";
    JsonEncoding::Base64::encode(data, size, encoded);
    if (encoded.size() != (size + 2) / 3 * 4)
        std::abort();
    JsonEncoding::Base64::decode(encoded, bytes);
    if (bytes.size() != size || (size > 0 && std::memcmp(bytes.data(), data, size) != 0))
        std::abort();
    return 0;
}
