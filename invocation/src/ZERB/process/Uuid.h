// One-time identifiers: the 36-character text of a random version-4 UUID, used where a spawned
// or child process must prove that it is the one that was started (cookies, slave ids).
#pragma once

#include <cstdint>

namespace ZERB {

// The fields of a UUID; each multi-byte field is read from its bytes as a little-endian number.
struct Uuid
{
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};

// Writes a new identifier into buffer: 36 lower-case hexadecimal characters in groups of 8, 4, 4,
// 4 and 12 separated by "-", and a terminating zero (37 bytes). Any thread. Throws
// ZERB::InternalException (logged) when the system gives no random bytes. REQUIRES: buffer holds
// at least 37 bytes.
void new_uuid(char* buffer);

// Fills the 16 bytes from the system's cryptographic random source (getrandom), because the
// identifiers are credentials that nobody may predict. Throws as new_uuid does.
void get_random_info(unsigned char bytes[16]);

// Copies the 16 bytes into the fields in memory order and sets version 4 and the RFC 4122 variant.
void format_uuid_v4(Uuid& uuid, const unsigned char bytes[16]);

// Prints the fields as new_uuid describes. REQUIRES: buffer holds at least 37 bytes.
void uuid_to_string(char* buffer, const Uuid& uuid);

} // namespace ZERB
