/*
 * Makes the text of a random UUID in three steps: new_uuid has 16 random bytes fetched, laid over
 * the fields with version and variant set, and printed. The steps share no state beyond the
 * caller's buffers.
 */
#include "ZERB/process/Uuid.h"

#include "ZERB/InternalException.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ZERB {

static_assert(sizeof(Uuid) == 16, "the fields of a UUID cover its 16 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the fields read their bytes as little-endian numbers");

void get_random_info(unsigned char bytes[16])
{
    std::size_t filled = 0;
    while (filled < 16)
    {
        // getrandom may give fewer bytes than asked, so each round asks for the rest behind those
        // already filled.
        const ssize_t got = getrandom(bytes + filled, 16 - filled, 0);
        if (got < 0)
        {
            // A signal came before any byte was delivered; the same request is made again.
            if (errno == EINTR)
                continue;
            throw InternalException(("getrandom: " + std::string(std::strerror(errno))).c_str(), true);
        }
        filled += static_cast<std::size_t>(got);
    }
}

void format_uuid_v4(Uuid& uuid, const unsigned char bytes[16])
{
    std::memcpy(&uuid, bytes, sizeof(uuid));
    // Bytes 12 34 (hexadecimal) read as 0x3412 and become 0x4412, so the third group starts with
    // 4.
    uuid.time_hi_and_version = static_cast<uint16_t>((uuid.time_hi_and_version & 0x0fff) | 0x4000);
    // The top two bits become 10: 0xff turns into 0xbf.
    uuid.clock_seq_hi_and_reserved = static_cast<uint8_t>((uuid.clock_seq_hi_and_reserved & 0x3f) | 0x80);
}

void uuid_to_string(char* buffer, const Uuid& uuid)
{
    std::snprintf(buffer, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid.time_low, uuid.time_mid,
                  uuid.time_hi_and_version, uuid.clock_seq_hi_and_reserved, uuid.clock_seq_low, uuid.node[0],
                  uuid.node[1], uuid.node[2], uuid.node[3], uuid.node[4], uuid.node[5]);
}

void new_uuid(char* buffer)
{
    unsigned char bytes[16];
    get_random_info(bytes);
    Uuid uuid;
    format_uuid_v4(uuid, bytes);
    uuid_to_string(buffer, uuid);
}

} // namespace ZERB
