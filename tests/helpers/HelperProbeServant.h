// The object the helper programs publish.
#pragma once

#include "zerbhelper/HelperProbeSkel.h"

namespace helpers {

class HelperProbeServant : public zerbhelper::HelperProbeSkeleton
{
public:
    std::wstring echo(wchar_t const* text) override;
    int processId() override;
};

} // namespace helpers
