// A platform lookup that names whatever proxies a test puts into its list.
#pragma once

#include "Pathwick/IPlatformResolver.h"

#include <string>
#include <vector>

namespace Pathwick {

// Owned by the resolver it is given to; the test keeps a plain pointer to fill the list.
class MockPlatformResolver : public virtual IPlatformResolver
{
public:
    // Ignores the URL; the answer is a copy of the list.
    void resolve(const char*, std::vector<std::string>& descriptions) override { descriptions = m_Descriptions; }

    std::vector<std::string> m_Descriptions;
};

} // namespace Pathwick
