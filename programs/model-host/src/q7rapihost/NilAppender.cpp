/*
 * Defines the log4cxx class registration that the header's DECLARE_LOG4CXX_OBJECT declares.
 */
#include "q7rapihost/NilAppender.h"

namespace q7rapihost {

IMPLEMENT_LOG4CXX_OBJECT(NilAppender)

} // namespace q7rapihost
