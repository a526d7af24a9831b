// A text sequence a skeleton decodes an argument into, reused by the next call on the same thread.
#pragma once

#include "zerb_export.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ZERB {

// Lends the calling thread's kept sequence for the life of this object and keeps it again when the
// object goes: the next call decoded on the thread writes over the same vector and strings, so a
// block of names costs no fresh vector and no fresh string per name once the thread has decoded
// one as large. What a thread keeps is bounded by keptBytes (the vector's elements and its strings'
// own buffers): a sequence that costs more is released when it comes back, so no thread holds on
// to a peer's largest packet. A second object on the same thread while the first lives (a nested
// call) gets a sequence of its own. Used on one thread; the sequence is the callee's to read and
// may hold anything when lent.
class ZERB_EXPORT ReusedTexts
{
public:
    static constexpr std::size_t keptBytes = 4u * 1024 * 1024;

    ReusedTexts();
    ~ReusedTexts();
    ReusedTexts(const ReusedTexts&) = delete;
    ReusedTexts& operator=(const ReusedTexts&) = delete;

    std::vector<std::string>& texts() { return m_texts; }

    // The heap bytes texts holds: its elements' storage and every string's buffer beyond the string
    // object itself.
    static std::size_t cost(const std::vector<std::string>& texts);

private:
    std::vector<std::string> m_texts;
    bool m_lent = false; // the thread's kept sequence is in m_texts
};

} // namespace ZERB
