// libFuzzer target: arbitrary bytes as the arguments of every method of a generated skeleton, read
// with the binary encoding. The first byte picks the method id; the rest is the call's body.
#include "SkeletonFuzzSupport.h"

#include "Common/SmartPtr.h"
#include "zerbtest/TestEchoSkel.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class QuietServant : public zerbtest::TestEchoSkeleton
{
public:
    std::wstring echo(wchar_t const* text) override { return text; }
    void fail(int const&, wchar_t const*) override {}
    int sleep(int const& ms) override { return ms; }
    void notify(zerbtest::ITestEcho*, wchar_t const*) override {}
    // The numbers come from the input, so the servant changes them without arithmetic that could
    // overflow: the sanitizers would report the servant, not the skeleton.
    zerbtest::ITestEcho* swap(zerbtest::EchoPair& pair, zerbtest::ITestEcho* other) override
    {
        pair.number ^= 1;
        return other;
    }
    int count(zerbtest::EchoBatch const& batch, long& sum) override
    {
        sum ^= static_cast<long>(batch.pairs.size());
        return static_cast<int>(batch.pairs.size());
    }
    std::vector<unsigned char> bounce(std::vector<unsigned char> const& block) override { return block; }
    void keep(std::vector<unsigned char> const&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const Common::SmartPtr<QuietServant> servant(new QuietServant());
    fuzz::callSkeleton(*servant, data[0] % 10, data + 1, size - 1);
    return 0;
}
