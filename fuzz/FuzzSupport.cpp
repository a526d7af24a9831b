/*
 * Prepares a fuzzing run and gives the targets their helpers for taking an input apart and
 * reporting a failed property. The start hook silences logging, then either lets fuzzing begin or,
 * when a seed folder is named, writes the seeds and ends the process. Those seeds come from the
 * target's own definition, which replaces the weak one here at link time.
 */
#include "FuzzSupport.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace fuzz {

std::string Input::bytes(std::size_t n)
{
    // Comparing with what is left, not adding to the position, keeps a huge n from overflowing;
    // the position never passes the size, which empty() relies on.
    if (n > left())
        n = left();
    const std::string part(reinterpret_cast<const char*>(m_data + m_position), n);
    m_position += n;
    return part;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // Advancing by one finds overlaps: "aa" stands twice in "aaa".
    for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::vector<std::string> chunks(const std::string& bytes, const std::vector<std::size_t>& sizes)
{
    std::vector<std::string> parts;
    std::size_t turn = 0;
    for (std::size_t position = 0; position < bytes.size();)
    {
        std::size_t size = sizes.empty() ? 0 : sizes[turn++ % sizes.size()];
        // Each portion takes at least one byte, so the loop ends: 10 bytes with sizes 4 and 3 give
        // 4, 3, 3.
        if (size == 0 || size > bytes.size() - position)
            size = bytes.size() - position;
        parts.push_back(bytes.substr(position, size));
        position += size;
    }
    return parts;
}

// A target without seeds of its own starts from nothing.
__attribute__((weak)) std::vector<std::string> seeds()
{
    return {};
}

void fail(const std::string& what)
{
    std::fprintf(stderr, "property violated: %s\n", what.c_str());
    // libFuzzer takes the abort as a crash and keeps the input.
    std::abort();
}

} // namespace fuzz

// libFuzzer calls this once before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Readers log what they refuse; at millions of inputs a second only the findings matter.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    const char* folder = std::getenv("VELMO_FUZZ_SEEDS");
    if (!folder)
        return 0;
    int index = 0;
    for (const std::string& seed : fuzz::seeds())
    {
        std::ofstream file(std::string(folder) + "/seed-" + std::to_string(index++), std::ios::binary);
        file.write(seed.data(), static_cast<std::streamsize>(seed.size()));
        if (!file)
        {
            std::fprintf(stderr, "cannot write seeds into %s\n", folder);
            std::exit(1);
        }
    }
    std::exit(0);
}
