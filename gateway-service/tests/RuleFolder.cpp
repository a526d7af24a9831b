/*
 * Makes a uniquely named folder under the temporary directory in the constructor, fills it through
 * write() and removes it with its contents in the destructor. The paths handed out are good only
 * while the object lives.
 */
#include "RuleFolder.h"

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace zerbsvc {

RuleFolder::RuleFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() replaces the six trailing X in place, hence the
    // writable, null-terminated copy below.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zerbsvc-rules-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("cannot make a temporary rule folder");
    m_path = buffer.data();
}

RuleFolder::~RuleFolder()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the test program.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
}

std::string RuleFolder::write(const std::string& name, const std::string& content) const
{
    const std::string path = m_path + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // A failed open leaves the stream failed as well, so this one check after the output covers
    // it.
    if (!file)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string RuleFolder::writeReject(const std::string& name, const std::string& resource, int code,
                                    const std::string& text) const
{
    // The arguments are pasted in unescaped: a quote or backslash in them must already be escaped
    // for JSON.
    return write(name, "{\"Name\": \"" + name + "\", \"Match\": {\"Resource\": \"" + resource +
                           "\"}, \"Action\": {\"Type\": \"Reject\", \"Options\": {\"ErrorCode\": " +
                           std::to_string(code) + ", \"ErrorDesc\": \"" + text + "\"}}}");
}

std::string RuleFolder::makeFolder(const std::string& name) const
{
    const std::string path = m_path + "/" + name;
    // Makes one level, so the parent must exist; a folder already there is no error.
    boost::filesystem::create_directory(path);
    return path;
}

} // namespace zerbsvc
