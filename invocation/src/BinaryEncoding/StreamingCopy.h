// Copies of large blocks that bypass the cache, for the writer of packets.
#pragma once

#include <cstddef>

namespace BinaryEncoding {

// Blocks at least this large are copied past the cache: a packet being written is read again only
// when it is sent, by which time the copy would have pushed everything else out of the cache, and
// writing past the cache spares reading each destination line before it is overwritten.
constexpr unsigned long streamingCopySize = 1ul << 20;

// memcpy with stores that bypass the cache where the processor has them. Followed by
// endStreamingCopies before another thread may read the destination.
void copyPastCache(char* to, const char* from, std::size_t size);

// Orders the streaming stores made so far before later stores of this thread.
void endStreamingCopies();

} // namespace BinaryEncoding
