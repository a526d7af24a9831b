// Where the frame reader stopped in the bytes a session feeds it, and how many frame bytes it may still read.
#pragma once

#include <cstdint>

namespace websocket {

// The library hands its frame reader (FrameReader.cpp) the bytes a connection reads, with no way
// back to the session that fed them: for as long as one FrameEdge lives on a thread, the reader
// records there, after each run, whether the bytes it was given so far end between two frames
// (nothing of a frame begun), and takes each frame it begins, header and payload, from the
// session's budget of frame bytes, if it has one. A session that knows this knows that the next
// byte its peer sends begins a frame. One per thread at a time; a FrameEdge made while another
// lives on the thread records in the new one until it goes.
class FrameEdge
{
public:
    // betweenFrames receives each record while this object lives; it keeps its value otherwise.
    // frameBytesLeft (null: no bound) is the budget, kept between feeds by its session.
    explicit FrameEdge(bool& betweenFrames, uint64_t* frameBytesLeft = nullptr);
    ~FrameEdge();
    FrameEdge(const FrameEdge&) = delete;
    FrameEdge& operator=(const FrameEdge&) = delete;

    // The frame reader, at the end of each run on this thread: nothing when no FrameEdge lives.
    static void note(bool betweenFrames);
    // The frame reader, once a frame's header is whole: takes the frame's bytes (its header and
    // the payload it announces) from the budget; false, the budget unchanged, when they do not
    // fit (the reader refuses the frame as a message too big). true without a budget.
    static bool take(uint64_t frameBytes);

private:
    bool* const m_previous;
    uint64_t* const m_previousBudget;
};

} // namespace websocket
