#include "Common/IRefCnt.h"

namespace Common {

IRefCnt::~IRefCnt() = default;

} // namespace Common
