// Cuts one handshake object out of a byte stream that arrives in reads of any
// size.
#pragma once

#include <cstddef>
#include <string>

namespace ZERB {

// Collects the text of the first balanced JSON object (or array) that the bytes
// hold: braces and brackets are counted, strings (with backslash escapes) are
// skipped over, bytes before the first opener are dropped. State carries over
// between feed calls, so an object may be split anywhere, also inside a string
// or right after a backslash.
//
// Hostile input stays bounded: the bytes taken, those dropped before the opener
// included, never exceed kMaxObjectBytes (the scan then reports TooLarge and
// takes nothing more), and a closing brace
// or bracket that no opener matches is ignored instead of driving a depth below
// zero, which would leave the scanner unable ever to complete an object.
//
// Not thread-safe: its owner (a handshake) guards it with its own lock.
class HandshakeScanner
{
public:
    static const size_t kMaxObjectBytes = 64 * 1024;

    enum class Status
    {
        NeedMore, // every byte was taken, no object is complete yet
        Complete, // object() holds a complete object; the bytes after it were not
                  // taken
        TooLarge  // the object grew beyond kMaxObjectBytes; nothing more is taken
    };

    HandshakeScanner();

    // Takes bytes from data up to the end of the first object that completes;
    // consumed tells how many. After Complete or TooLarge the scanner takes
    // nothing until reset.
    Status feed(const char* data, size_t size, size_t& consumed);

    // The text of the completed object (valid after Complete).
    const std::string& object() const { return m_text; }
    // Forgets the text and the state, ready for another object.
    void reset();

private:
    bool isOpen() const { return m_braceDepth > 0 || m_bracketDepth > 0; }

    std::string m_text;
    size_t m_taken; // since the last reset, before the opener too
    int m_braceDepth;
    int m_bracketDepth;
    bool m_inString;
    bool m_escape;
    Status m_status;
};

} // namespace ZERB
