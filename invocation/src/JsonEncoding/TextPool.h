// The JSON encoding's memory for large packet texts: buffers whose pages are already mapped.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/Lock.h"

#include <cstddef>
#include <string>
#include <vector>

namespace JsonEncoding {

// A packet text of a few hundred KiB lives in memory the allocator maps afresh for it and unmaps
// when the packet goes, so every transfer of such a packet pays a page fault for every 4 KiB it
// writes, on the sending side while it is written and on the receiving side while it grows: on a
// virtual machine that costs more than making the text. The pool keeps the buffers of such texts
// for the next ones, as the binary encoding's buffer pool keeps its body buffers.
//
// Only buffers of minPooled to maxPooled bytes are kept (smaller ones come from the allocator's
// reused heap anyway; a text beyond a large block's is rare, and a peer that grows one to the packet
// cap must not leave every step of it behind), at most maxRetained bytes of them in all: beyond
// that the smallest go back to the system. A buffer handed out never holds more than a few times
// what its text needs, so the bytes a packet reports as held stay close to its text.
//
// One pool per protocol object (so one per core), shared by its packets and receivers, each of
// which holds it by counted reference; count 0 after construction. Any thread may call any
// operation: the kept buffers are under the pool's one lock, and nothing calls out under it.
class TextPool : public Common::IRefCnt
{
public:
    static constexpr std::size_t minPooled = 128u << 10;
    static constexpr std::size_t maxPooled = 2u << 20;
    static constexpr std::size_t maxRetained = 16u << 20;

    TextPool() = default;
    TextPool(const TextPool&) = delete;
    TextPool& operator=(const TextPool&) = delete;

    // Makes room in text for needed bytes, its content kept: in the smallest kept buffer that holds
    // them (and no more than four times as much), else in a new one of the power of two at or above
    // needed (so a text grown only here has such a capacity); text's old buffer is kept. Nothing
    // changes within text's room; a capacity below minPooled is not asked of the pool.
    void grow(std::string& text, std::size_t needed);
    // Moves text into a buffer no larger than twice its size: the smallest kept one that holds it,
    // else a new one of its size, and keeps text's old buffer; a text of at least minPooled bytes
    // whose buffer holds no more than four times its size stays where it is unless a kept buffer
    // fits. For a text that is complete and may be queued for a long time.
    void trim(std::string& text);
    // Keeps text's buffer for later, leaving text empty; a buffer outside minPooled to maxPooled is
    // released.
    void give(std::string& text);

    // Bytes of the buffers kept now.
    std::size_t retained();

private:
    ~TextPool() override = default;

    // The smallest kept buffer of capacity in [least, most], taken out; an empty string when none.
    std::string takeFitting(std::size_t least, std::size_t most);
    void keep(std::string& buffer) REQUIRES(m_lock);

    Common::LockImpl m_lock;
    std::vector<std::string> m_free GUARDED_BY(m_lock); // ascending capacity
    std::size_t m_retained GUARDED_BY(m_lock) = 0;
};

} // namespace JsonEncoding
