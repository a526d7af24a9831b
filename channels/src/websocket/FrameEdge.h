// Where the frame reader stopped in the bytes a session feeds it: between two frames, or inside one.
#pragma once

namespace websocket {

// The library hands its frame reader (FrameReader.cpp) the bytes a connection reads, with no way
// back to the session that fed them: for as long as one FrameEdge lives on a thread, the reader
// records there, after each run, whether the bytes it was given so far end between two frames
// (nothing of a frame begun). A session that knows this knows that the next byte its peer sends
// begins a frame. One per thread at a time; a FrameEdge made while another lives on the thread
// records in the new one until it goes.
class FrameEdge
{
public:
    // betweenFrames receives each record while this object lives; it keeps its value otherwise.
    explicit FrameEdge(bool& betweenFrames);
    ~FrameEdge();
    FrameEdge(const FrameEdge&) = delete;
    FrameEdge& operator=(const FrameEdge&) = delete;

    // The frame reader, at the end of each run on this thread: nothing when no FrameEdge lives.
    static void note(bool betweenFrames);

private:
    bool* const m_previous;
};

} // namespace websocket
