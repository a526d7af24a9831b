#include "JsonEncodingUnitTest.h"

namespace JsonEncoding {
namespace UnitTest {

void Register()
{
    registerBase64Test();
}

} // namespace UnitTest
} // namespace JsonEncoding
