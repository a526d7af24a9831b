/*
 * Keeps two thread-local pointers that a constructor replaces and its destructor puts back, so
 * nested objects must end in the reverse order of their making.
 */
#include "websocket/FrameEdge.h"

namespace websocket {

namespace {

thread_local bool* t_record = nullptr;
thread_local uint64_t* t_budget = nullptr;

} // namespace

FrameEdge::FrameEdge(bool& betweenFrames, uint64_t* frameBytesLeft) : m_previous(t_record), m_previousBudget(t_budget)
{
    t_record = &betweenFrames;
    t_budget = frameBytesLeft;
}

FrameEdge::~FrameEdge()
{
    t_record = m_previous;
    t_budget = m_previousBudget;
}

void FrameEdge::note(bool betweenFrames)
{
    if (t_record)
        *t_record = betweenFrames;
}

bool FrameEdge::take(uint64_t frameBytes)
{
    if (!t_budget)
        return true;
    // A frame exactly as large as the budget passes and leaves 0.
    if (frameBytes > *t_budget)
        return false;
    *t_budget -= frameBytes;
    return true;
}

} // namespace websocket
