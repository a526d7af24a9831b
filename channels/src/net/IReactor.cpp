#include "net/IReactor.h"

#include "socketio/SelectReactor.h"

namespace net {

IReactor* IReactor::createInstance(int deadSocketCheckInterval, int deadSocketTimeout, int selectTimeout)
{
    return new socketio::SelectReactor(deadSocketCheckInterval, deadSocketTimeout, selectTimeout);
}

} // namespace net
