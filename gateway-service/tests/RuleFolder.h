// A temporary rule folder that a test fills with files; removed with everything in it.
#pragma once

#include <string>

namespace zerbsvc {

class RuleFolder
{
public:
    RuleFolder();
    ~RuleFolder();
    RuleFolder(const RuleFolder&) = delete;
    RuleFolder& operator=(const RuleFolder&) = delete;

    const std::string& path() const { return m_path; }
    // Writes (replaces) the file name with content; returns its full path.
    std::string write(const std::string& name, const std::string& content) const;
    // A reject rule file: resource expression, code, text.
    std::string writeReject(const std::string& name, const std::string& resource, int code,
                            const std::string& text = "rejected") const;
    std::string makeFolder(const std::string& name) const;

private:
    std::string m_path;
};

} // namespace zerbsvc
