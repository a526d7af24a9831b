/*
 * Gathers the JSON encoding's seven suites behind one call; a suite absent from Register's list is
 * not registered through it.
 */
#include "JsonEncodingUnitTest.h"

namespace JsonEncoding {
namespace UnitTest {

void Register()
{
    registerBase64Test();
    registerJsonInserterTest();
    registerJsonExtractorTest();
    registerJsonPacketTest();
    registerJsonReceiverTest();
    registerJsonProtocolTest();
    registerJsonTextRoadTest();
}

} // namespace UnitTest
} // namespace JsonEncoding
