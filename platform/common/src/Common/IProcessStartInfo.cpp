/*
 * Defines the interface's virtual destructor out of line, with default behaviour.
 */
#include "Common/IProcessStartInfo.h"

namespace Common {

IProcessStartInfo::~IProcessStartInfo() = default;

} // namespace Common
