// The dispatch header records, in the shape generated records have: public fields in field order,
// zero or empty after construction, and insertSelf/extractSelf that bracket the fields with the
// record's own names table. Plain values of their owner, used by one thread at a time.
#pragma once

#include "ZERB/IRecord.h"

#include <string>

namespace internals {

class DispatchInfoError : public ZERB::IRecord
{
public:
    int completionHandlerId = 0;
    int errorCode = 0;
    std::wstring errorMsg;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

class DispatchInfoResult : public ZERB::IRecord
{
public:
    int completionHandlerId = 0;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

class DispatchInfoNotify : public ZERB::IRecord
{
public:
    int objectId = 0;
    int methodId = 0;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

class DispatchInfoInvoke : public ZERB::IRecord
{
public:
    int objectId = 0;
    int methodId = 0;
    int completionHandlerId = 0;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

// The by-name forms with a wide method name: part of the record's full shape, never on the wire
// (ZERB::DispatchInfoHack carries by-name calls with narrow names instead).
class DispatchInfoNotifyS : public ZERB::IRecord
{
public:
    int objectId = 0;
    std::wstring methodName;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

class DispatchInfoInvokeS : public ZERB::IRecord
{
public:
    int objectId = 0;
    std::wstring methodName;
    int completionHandlerId = 0;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

// The header with every member; its own insertSelf and extractSelf handle all seven fields, which
// no packet does (see ZERB::DispatchInfoHack).
class DispatchInfo : public ZERB::IRecord
{
public:
    unsigned char type = 0;
    DispatchInfoError error;
    DispatchInfoResult result;
    DispatchInfoNotify notify;
    DispatchInfoInvoke invoke;
    DispatchInfoNotifyS notifyS;
    DispatchInfoInvokeS invokeS;

    void extractSelf(ZERB::IPacketExtractor& extractor) override;
    void insertSelf(ZERB::IPacketInserter& inserter) const override;
    char const** getFieldNameScope() const override;
};

} // namespace internals
