/*
 * File and folder helpers built on the standard library and mkdtemp.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFileAtomically(const std::string& path, const std::string& text)
{
    const std::string partial = path + ".partial";
    // The temporary stream is flushed and closed at the end of this statement, before the rename
    // puts the text in place.
    std::ofstream(partial, std::ios::binary) << text;
    std::filesystem::rename(partial, path);
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::current_path() / "runkel-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so pattern then holds the real name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder under " + pattern);
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::path(const std::string& name) const
{
    return m_path + "/" + name;
}
