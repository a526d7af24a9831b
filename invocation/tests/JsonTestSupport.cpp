/*
 * Runs a caller's write function to get a JSON tree or text, and feeds JSON text to a read
 * function, so each direction can be tested alone or both together. The tree is built in a local
 * root value, printed as compact text, then parsed again into a fresh root for reading. The two
 * records join in through insertSelf and extractSelf, which must use the same field numbers in the
 * same order.
 */
#include "JsonTestSupport.h"

#include "JsonEncoding/PacketExtractor.h"
#include "JsonEncoding/PacketInserter.h"
#include "Json/FastWriter.h"
#include "Json/Reader.h"

#include <cppunit/TestAssert.h>

namespace jsontest {

char const* testNames[] = {"Test"};

namespace {

// Field numbers index this table, so its order must match insertSelf and extractSelf: 0 is items,
// 1 is inner, 2 is after.
char const* holderNames[] = {"items", "inner", "after", ""};
char const* noNames[] = {""};

} // namespace

// Like generated records, each one enters its own table again inside insertSelf and extractSelf.

void Holder::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    // Resizes items to the count read, so elements already in the vector do not add to the result.
    extractRecords(extractor, 0, items);
    extractor.extractRecord(1, inner);
    extractor.extractInt(2, after);
    extractor.leaveScope();
}

void Holder::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    insertRecords(inserter, 0, items);
    inserter.insertRecord(1, inner);
    inserter.insertInt(2, after);
    inserter.leaveScope();
}

char const** Holder::getFieldNameScope() const
{
    return holderNames;
}

bool Holder::operator==(const Holder& other) const
{
    return items == other.items && inner == other.inner && after == other.after;
}

void NoFields::extractSelf(ZERB::IPacketExtractor& extractor)
{
    extractor.enterScope(getFieldNameScope());
    extractor.leaveScope();
}

void NoFields::insertSelf(ZERB::IPacketInserter& inserter) const
{
    inserter.enterScope(getFieldNameScope());
    inserter.leaveScope();
}

char const** NoFields::getFieldNameScope() const
{
    return noNames;
}

Json::Value tree(const Write& write, const char* charset)
{
    Json::Value root;
    JsonEncoding::PacketInserter inserter(nullptr);
    inserter.init(charset);
    inserter.setCurrent(&root);
    inserter.enterScope(testNames);
    write(inserter);
    inserter.leaveScope();
    return root;
}

std::string compact(const Write& write, const char* charset)
{
    return Json::FastWriter().write(tree(write, charset));
}

void readText(const std::string& text, const Read& read, const char* charset)
{
    Json::Value root;
    // A failed parse ends the test here with the text as its message, so read never sees a
    // half-built tree.
    CPPUNIT_ASSERT_MESSAGE(text, Json::Reader().parse(text, root));
    JsonEncoding::PacketExtractor extractor(nullptr);
    extractor.init(charset);
    extractor.setCurrent(&root);
    extractor.enterScope(testNames);
    read(extractor);
    extractor.leaveScope();
}

void roundTrip(const Write& write, const Read& read, const char* charset)
{
    readText(compact(write, charset), read, charset);
}

} // namespace jsontest
