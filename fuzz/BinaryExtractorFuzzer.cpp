// The binary encoding's reader for every kind of value. The input is a script (its first byte
// tells its length, each script byte picks the next kind to read) and a body. The body must read
// the same in place and through small pool buffers fed in small portions, and whatever reads
// successfully is written back and must read back to the same bytes.
#include "BinaryFuzzSupport.h"
#include "FuzzSupport.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacketInserter.h"

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> bytesOf(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

// A record of every kind, filled with values, as a seed's body; the script that reads it goes first.
class SeedRecord final : public ZERB::IRecord
{
public:
    void extractSelf(ZERB::IPacketExtractor&) override {}
    void insertSelf(ZERB::IPacketInserter& out) const override
    {
        using ZERB::AnyA;
        using ZERB::AnyW;
        out.insertString(0, std::string("narrow \xc3\xa9"));
        out.insertString(1, std::wstring(L"wide \u00e9\U0001F600"));
        out.insertBool(2, true);
        out.insertByte(3, 200);
        out.insertShort(4, -2);
        out.insertInt(5, 123456);
        out.insertLong(6, -1234567890123L);
        out.insertFloat(7, 1.5f);
        out.insertDouble(8, -0.25);
        out.insertAny(9, AnyA(std::vector<AnyA>{AnyA(1), AnyA("text"), AnyA(std::vector<AnyA>{AnyA(2.5)})}));
        out.insertAny(10, AnyW(std::vector<std::wstring>{L"a", L"b"}));
        out.insertStringSequence(11, std::vector<std::string>{"x", "", "yz"});
        out.insertStringSequence(12, std::vector<std::wstring>{L"\u00e9"});
        out.insertBoolSequence(13, std::vector<bool>{true, false, true});
        out.insertByteSequence(14, std::vector<unsigned char>{1, 2, 3});
        out.insertShortSequence(15, std::vector<short>{-1, 1});
        out.insertIntSequence(16, std::vector<int>{7});
        out.insertLongSequence(17, std::vector<long>{8, 9});
        out.insertFloatSequence(18, std::vector<float>{0.5f});
        out.insertDoubleSequence(19, std::vector<double>{1e300});
        out.insertAnySequence(20, std::vector<AnyA>{AnyA(true), AnyA(std::vector<double>{1, 2})});
        out.insertAnySequence(21, std::vector<AnyW>{AnyW(L"w"), AnyW()});
        writeNested(22, out);
        out.insertRecordSequenceHeader(23, 2);
        out.insertRecordSequenceElem(Nested());
        out.insertRecordSequenceElem(Nested());
    }
    char const** getFieldNameScope() const override
    {
        static char const* names[] = {nullptr};
        return names;
    }

private:
    // The record that record fields hold: an int, a text and a sequence of Anys.
    struct Nested final : ZERB::IRecord
    {
        void extractSelf(ZERB::IPacketExtractor&) override {}
        void insertSelf(ZERB::IPacketInserter& out) const override
        {
            out.insertInt(0, 42);
            out.insertString(1, std::string("nested"));
            out.insertAnySequence(2, std::vector<ZERB::AnyA>{ZERB::AnyA(3L)});
        }
        char const** getFieldNameScope() const override { return SeedRecord().getFieldNameScope(); }
    };
    static void writeNested(int field, ZERB::IPacketInserter& out) { out.insertRecord(field, Nested()); }
};

} // namespace

std::vector<std::string> fuzz::seeds()
{
    std::vector<unsigned char> body;
    const Common::SmartPtr<BinaryEncoding::PacketProtocol> protocol(
        new BinaryEncoding::PacketProtocol(nullptr, 64, "UTF8"));
    const SeedRecord record;
    protocol->storeRecord(&record, body);
    std::string script;
    for (unsigned kind = 0; kind < fuzz::ScriptedRecord::kindCount; ++kind)
        script.push_back(static_cast<char>(kind));
    return {std::string(1, static_cast<char>(script.size())) + script + std::string(body.begin(), body.end())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const std::string script = input.bytes(input.byte() % 32);
    const int bufferSize = 1 + input.byte() % 16;
    const std::size_t chunk = input.byte() % 8;
    const std::vector<unsigned char> body = bytesOf(input.rest());

    const fuzz::Reading lent = fuzz::readLent(script, body);
    const fuzz::Reading received = fuzz::readReceived(script, body, bufferSize, chunk);
    if (!(lent == received))
        fuzz::fail("read in place: " + (lent.read ? "ok" : lent.failure) +
                   "; through pool buffers: " + (received.read ? "ok" : received.failure));
    if (lent.read)
    {
        const fuzz::Reading again = fuzz::readLent(script, lent.written);
        if (!again.read || again.written != lent.written)
            fuzz::fail("written values read back otherwise: " + again.failure);
    }
    return 0;
}
