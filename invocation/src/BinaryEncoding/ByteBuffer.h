// One fixed-size piece of a binary packet's body.
#pragma once

namespace BinaryEncoding {

// A plain record, copied by value. The bytes belong to whoever holds the record: a pool's free
// list or one packet's chain. Buffers that a pool made are arrays of the pool's buffer size;
// size is that length, except in a finished or received packet, where the last buffer's size
// counts only the bytes in use.
struct ByteBuffer
{
    char* data;
    int size;
};

} // namespace BinaryEncoding
