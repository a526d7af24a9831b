/*
 * Presents two variable maps as a single IVariableMap, so that chains can nest.
 */
#include "zerbsvc/ChainedVariableMap.h"

#include "Common/Logging.h"

#include <stdexcept>

namespace zerbsvc {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.ChainedVariableMap")

ChainedVariableMap::ChainedVariableMap(IVariableMap* first, IVariableMap* second) : m_first(first), m_second(second)
{
    LOG4CXX_TRACE(logger(), "ctor");
    if (!first || !second)
        throw std::invalid_argument("ChainedVariableMap: both maps are required");
}

ChainedVariableMap::~ChainedVariableMap()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

bool ChainedVariableMap::lookup(const char* name, std::string& value) const
{
    LOG4CXX_TRACE(logger(), "lookup('" << name << "', ...)");
    // The second map is not asked once the first returns true: a name in both takes the first's
    // value.
    return m_first->lookup(name, value) || m_second->lookup(name, value);
}

} // namespace zerbsvc
