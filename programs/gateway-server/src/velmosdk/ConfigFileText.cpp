#include "velmosdk/ConfigFileText.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmosdk {

namespace {

// The encoding whose byte-order mark begins text, of those a configuration file cannot be written
// in (UTF-32 first: its little-endian mark begins with UTF-16's); "" for any other text.
std::string wideEncoding(const std::string& text)
{
    static const struct
    {
        const char* mark;
        size_t length;
        const char* encoding;
    } kMarks[] = {{"\xFF\xFE\0\0", 4, "UTF-32"},
                  {"\0\0\xFE\xFF", 4, "UTF-32"},
                  {"\xFF\xFE", 2, "UTF-16"},
                  {"\xFE\xFF", 2, "UTF-16"}};
    for (const auto& mark : kMarks)
    {
        if (text.compare(0, mark.length, mark.mark, mark.length) == 0)
            return mark.encoding;
    }
    return std::string();
}

// text without the blanks the options library trims from a line and a key.
std::string trimmed(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    const std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool isKeyText(const std::string& text)
{
    return !text.empty() &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
               std::string::npos;
}

} // namespace

std::string ConfigFileText::read(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error(std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    std::string read = text.str();
    const std::string encoding = wideEncoding(read);
    if (!encoding.empty())
        throw std::runtime_error("the file is written in " + encoding + " (it begins with a byte-order mark of " +
                                 encoding + "): save it as UTF-8");
    if (read.compare(0, 3, "\xEF\xBB\xBF") == 0)
        read.erase(0, 3);
    return read;
}

std::string ConfigFileText::unreadLine(const std::string& text, const std::set<std::string>& keys)
{
    std::istringstream lines(text);
    std::string section;
    size_t number = 0;
    for (std::string written; std::getline(lines, written);)
    {
        ++number;
        const std::string line = trimmed(written.substr(0, written.find('#')));
        if (line.empty())
            continue;
        const std::string::size_type equals = line.find('=');
        // A section without a name is no section: the library would read its name's last letter.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']')
        {
            section = line.substr(1, line.size() - 2);
            if (section.back() != '.')
                section += '.';
            continue;
        }
        const std::string key = equals == std::string::npos ? std::string() : section + trimmed(line.substr(0, equals));
        if (!isKeyText(key))
            return "line " + std::to_string(number) +
                   " is no 'key=value' line (the line is not shown: a file of another kind may hold a secret)";
        if (keys.count(key) == 0)
            return "unrecognised option '" + key + "'";
    }
    return std::string();
}

} // namespace velmosdk
