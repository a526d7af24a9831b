#include "ZERB/connection/StopAnswers.h"

#include "Common/PlatformThread.h"
#include "Common/Time.h"
#include "ZERB/connection/PassiveConnectionHandshake.h"

#include <cstdint>
#include <utility>

namespace ZERB {

namespace {

const char* const kStopping = "the gateway is stopping";
const int32_t kStoppingCode = 400;

} // namespace

ResourceResult StopAnswers::stopping()
{
    return ResourceResult(ResourceResult::Rejected, kStopping, kStoppingCode);
}

void StopAnswers::answer(std::vector<Held>& held)
{
    const ResourceResult answer = stopping();
    for (Held& request : held)
        request.handshake->completeDisconnectAndClose(answer, std::move(request.line));
    const Common::Time until = Common::Time::Now() + static_cast<int64_t>(kStopAnswerMilliseconds) * 1000;
    for (const Held& request : held)
        while (request.handshake->getChannel() && Common::Time::Now() < until)
            Common::PlatformThread::Sleep(5);
}

} // namespace ZERB
