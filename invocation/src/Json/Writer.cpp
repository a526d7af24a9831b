#include "Json/Writer.h"

namespace Json {

Writer::~Writer() = default;

} // namespace Json
