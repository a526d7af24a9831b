#include "JsonEncodingUnitTest.h"

namespace JsonEncoding {
namespace UnitTest {

void Register()
{
    registerBase64Test();
    registerJsonInserterTest();
    registerJsonExtractorTest();
}

} // namespace UnitTest
} // namespace JsonEncoding
