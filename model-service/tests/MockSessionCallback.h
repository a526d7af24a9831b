// The session callback of the self-tests: keeps the last status the service sent.
#pragma once

#include "RAPI/rapiSkel.h"

#include <mutex>

namespace q7rapilib {

// Counted when made with new (a client activates it in its core); the fixtures also hold one by
// value that is never activated. Any thread.
class MockSessionCallback : public virtual RAPI::SessionCallbackSkeleton
{
public:
    // Replaces the kept status with a copy of status.
    void onStatusMessage(RAPI::Status const& status) override;
    void serverShutdown() override;

    RAPI::Status lastStatus() const;

private:
    mutable std::mutex m_Lock;
    RAPI::Status m_Status;
};

} // namespace q7rapilib
