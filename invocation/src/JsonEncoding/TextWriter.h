// The compact text of a packet to be sent, written as its fields come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace JsonEncoding {

class TextPool;

// Builds {"payload":<object>} and a line feed, byte for byte what Json::FastWriter writes for the
// tree the same fields would build, without the tree: each member's value is written straight to
// the end of the text as it comes, then moved to its place among the members already there
// (ascending byte order of the names), so only a member that arrives out of order moves bytes,
// and only those of the later members of its own object. Writing a member again drops the earlier
// one. A record is an object opened under its member name and closed when its fields are written
// (null when it wrote none); a record sequence is an array of such objects, closed with its last
// announced element.
//
// Usage: member(name), then the value's text appended to text(), then endMember(); or
// member(name) and openRecord() ... closeRecord(); or member(name) and openRecordSequence(count),
// then per element openElement() ... closeRecord(), or per element the element's text appended to
// element(), then endElement(). Everything open is the end of the text, so a
// failed write is undone with rollback(mark()). finish() closes what is still open (missing
// elements as null) and hands the text out; the writer then takes nothing until begin().
//
// Used by one thread at a time. Names are copied, so a name table need not outlive its scope.
class TextWriter
{
public:
    // Where everything written after it begins; see rollback.
    struct Mark
    {
        std::size_t frames;
        std::size_t text;
        std::size_t names;
        std::size_t members;
        std::size_t pendingBegin;
        std::size_t pendingName;
    };

    // pool (may be null) must outlive the writer: a large text grows through its kept buffers.
    explicit TextWriter(TextPool* pool = nullptr);
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // Starts an empty payload.
    void begin();
    // Whether writes are taken: after begin and before finish.
    bool open() const { return !m_frames.empty(); }

    // Starts the member name in the innermost open record (or the payload) and writes its name.
    // REQUIRES: the innermost open thing is an object, not a record sequence.
    void member(const char* name);
    // The text, to append the value of the member begun last.
    std::string& text() { return m_text; }
    // Makes room for extra more bytes of text, so appending them moves nothing; a large text grows
    // through the pool. Only ever a hint: appending more is allowed.
    void reserve(std::size_t extra);
    // Ends the member begun last and puts it in its place.
    void endMember();

    // The member begun last becomes a record: its fields are the members written until closeRecord.
    void openRecord();
    // Ends the innermost record; an element that completes its sequence closes the sequence too.
    void closeRecord();
    // The member begun last becomes an array of count records or values ([] for 0, which is
    // complete at once).
    void openRecordSequence(std::uint64_t count);
    // Starts the next element of the innermost record sequence as a record.
    void openElement();
    // The text, to append the next element of the innermost sequence as a value.
    // REQUIRES: the innermost open thing is a sequence.
    std::string& element();
    // Ends the element appended last; the last announced one closes the sequence.
    void endElement();

    Mark mark() const;
    // Drops everything written since the mark, open records and sequences included.
    void rollback(const Mark& mark);

    // Closes what is open and moves the whole text, line feed included, into out.
    void finish(std::string& out);

    // Appends count integers to text() as an array, "[1,-2,3]", each in the digits std::to_chars
    // gives, which are those the value library writes for an integer. Each integer is formatted
    // once: the text grows (through the pool) by what the integers written so far foretell for the
    // rest. Integer is short, int or long.
    template <class Integer>
    void appendIntegerArray(const Integer* values, std::size_t count);

private:
    enum class Kind
    {
        Object,
        Sequence,
    };

    // A member of an open object: its name in m_names and its text "name":value, in m_text.
    struct Member
    {
        std::size_t name;
        std::size_t begin;
        std::size_t end;
    };

    // An open object or record sequence.
    struct Frame
    {
        Kind kind;
        std::size_t start;       // where its text begins: its '{' or '['
        std::size_t members;     // its first member in m_members
        std::size_t names;       // m_names when it opened
        std::size_t memberBegin; // the member it is the value of: where "name": begins (npos: an element)
        std::size_t memberName;  // that member's name in m_names
        std::uint64_t index;     // a sequence's next element
        std::uint64_t count;     // a sequence's announced elements
    };

    // The object of the top frame: '{' and its members, or null when it has none.
    void closeObjectText(const Frame& frame);
    // The value of the member begun at begin is complete: ',' and placed among its siblings.
    void placeMember(std::size_t begin, std::size_t name);
    // The top frame is complete as the value of its member or element.
    void endValueOf(const Frame& frame);
    const char* name(std::size_t at) const { return m_names.data() + at; }

    TextPool* const m_pool;
    std::string m_text;
    std::string m_names;           // NUL-terminated names of the members of open objects
    std::vector<Member> m_members; // per open object, in name order; an inner object's above
    std::vector<Frame> m_frames;   // the payload at the bottom
    std::size_t m_pendingBegin;    // the member begun last: where its name starts in the text
    std::size_t m_pendingName;     // and its name in m_names
};

} // namespace JsonEncoding
