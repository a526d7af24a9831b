#include "websocket/FrameEdge.h"

namespace websocket {

namespace {

thread_local bool* t_record = nullptr;

} // namespace

FrameEdge::FrameEdge(bool& betweenFrames) : m_previous(t_record)
{
    t_record = &betweenFrames;
}

FrameEdge::~FrameEdge()
{
    t_record = m_previous;
}

void FrameEdge::note(bool betweenFrames)
{
    if (t_record)
        *t_record = betweenFrames;
}

} // namespace websocket
