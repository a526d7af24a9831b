// Compiled only by the "faces" test, which expects the compiler to refuse it for the second
// include alone: a user of libzerb sees the library's face (ICore.h) but not its internals
// (Connection.h).
#include "ZERB/ICore.h"
#include "ZERB/connection/Connection.h"
