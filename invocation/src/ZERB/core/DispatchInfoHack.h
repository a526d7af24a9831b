// The dispatch header that heads every packet between two cores.
#pragma once

#include "internals/DispatchRec.h"

namespace ZERB {

class IPacketExtractor;
class IPacketInserter;

// The type byte says what the packet is, and only the one member it selects travels after it, as
// the field with that member's index and name; by-name calls travel as "notifyS"/"invokeS" with the
// narrow names of notifySA/invokeSA (the base's wide-name members never go on the wire). Any other
// type travels as the type byte alone. A plain value; every member zero or empty after
// construction, so a decoded header holds only the type and the selected member.
class DispatchInfoHack : public internals::DispatchInfo
{
public:
    enum Type : unsigned char
    {
        typeError = 0x45,        // 'E', member 1 "error"
        typeInvoke = 0x49,       // 'I', member 4 "invoke": two-way call by method id
        typeNotify = 0x4E,       // 'N', member 3 "notify": one-way call by method id
        typeResult = 0x52,       // 'R', member 2 "result"
        typeInvokeByName = 0x9C, // member 6 "invokeS": two-way call by method name (invokeSA)
        typeNotifyByName = 0xA1  // member 5 "notifyS": one-way call by method name (notifySA)
    };

    internals::DispatchInfoNotifySA notifySA;
    internals::DispatchInfoInvokeSA invokeSA;

    void extractSelf(IPacketExtractor& extractor) override;
    void insertSelf(IPacketInserter& inserter) const override;

    // The header's place in a packet: the record at index 0 ("Dispatch") of the packet-level
    // scope DispatchIds::Field::Names. Writers and readers of whole packets use these two.
    void insertHeader(IPacketInserter& inserter) const;
    void extractHeader(IPacketExtractor& extractor);

private:
    // The member that the type selects, with its field index in field; null for any other type.
    IRecord* selectedMember(int& field);
};

} // namespace ZERB
