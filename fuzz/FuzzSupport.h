// What the libFuzzer targets share: their seeds, and reading an input in portions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// The target's seeds, made by the project's own writers; a target that defines none starts from
// an empty corpus. Run a target
// with VELMO_FUZZ_SEEDS=<folder> and it writes them there, one file each, and exits
// (scripts/fuzz.sh does so before fuzzing).
std::vector<std::string> seeds();

// Stops the run with a report (abort), for a property that does not hold; what is printed first.
[[noreturn]] void fail(const std::string& what);

// An input read from the front: small numbers that steer a target, then the rest as bytes.
class Input
{
public:
    Input(const uint8_t* data, std::size_t size) : m_data(data), m_size(size), m_position(0) {}

    bool empty() const { return m_position == m_size; }
    std::size_t left() const { return m_size - m_position; }
    // The next byte, 0 once the input is used up.
    uint8_t byte() { return empty() ? 0 : m_data[m_position++]; }
    // The next n bytes, or as many as are left.
    std::string bytes(std::size_t n);
    std::string rest() { return bytes(left()); }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position;
};

// How often part stands in text, overlaps counted. A target that hides a secret which the fuzzer
// may also copy into other parts of a text checks that masking lowers this count.
std::size_t occurrences(const std::string& text, const std::string& part);

// Cuts bytes into consecutive portions whose sizes cycle through sizes; a size of 0, or an empty
// list, takes all that is left.
std::vector<std::string> chunks(const std::string& bytes, const std::vector<std::size_t>& sizes);

} // namespace fuzz
