// The JSON encoding's self-test suites.
#pragma once

namespace JsonEncoding {
namespace UnitTest {

// Registers "Base64Test", "JsonInserterTest", "JsonExtractorTest", "JsonPacketTest",
// "JsonReceiverTest", "JsonProtocolTest" and "JsonTextRoadTest", each under its own name and
// in "All", once however often it is called. libzerb's registerUnitTests calls it.
void Register();

// One per suite, defined beside its fixture.
void registerBase64Test();
void registerJsonInserterTest();
void registerJsonExtractorTest();
void registerJsonPacketTest();
void registerJsonReceiverTest();
void registerJsonProtocolTest();
void registerJsonTextRoadTest();

} // namespace UnitTest
} // namespace JsonEncoding
