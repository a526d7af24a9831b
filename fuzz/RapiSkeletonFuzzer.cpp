// libFuzzer target: arbitrary bytes as the arguments of every method of the remote model protocol's
// skeletons, read with the binary encoding. The first byte picks the interface, the second the
// method id; the rest is the call's body, handed over as the dispatcher hands a received packet.
#include "SkeletonFuzzSupport.h"

#include "Common/SmartPtr.h"
#include "RAPI/rapiRecorder.h"

#include <cstddef>
#include <cstdint>

namespace {

Common::SmartPtr<ZERB::ISkeletonObject> servantFor(uint8_t pick)
{
    switch (pick % 11)
    {
    case 0:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ServerRecorder());
    case 1:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::SessionRecorder());
    case 2:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::SessionCallbackRecorder());
    case 3:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ElementSpaceRecorder());
    case 4:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ElementSpaceCallBackRecorder());
    case 5:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ProcedureRecorder());
    case 6:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::ProcedureCallBackRecorder());
    case 7:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::DataRecorder());
    case 8:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::DataCallBackRecorder());
    case 9:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::IteratorRecorder());
    default:
        return Common::SmartPtr<ZERB::ISkeletonObject>(new RAPI::IteratorCallBackRecorder());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const Common::SmartPtr<ZERB::ISkeletonObject> servant(servantFor(data[0]));
    fuzz::callSkeleton(*servant, data[1] % 24, data + 2, size - 2);
    return 0;
}
