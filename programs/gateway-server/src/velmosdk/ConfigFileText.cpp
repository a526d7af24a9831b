#include "velmosdk/ConfigFileText.h"

#include "Common/Spelling.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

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
    const std::string notShown = " (the line is not shown: a file of another kind may hold a secret)";
    const std::vector<std::string> known(keys.begin(), keys.end());
    std::istringstream lines(text);
    size_t number = 0;
    for (std::string written; std::getline(lines, written);)
    {
        ++number;
        const std::string line = trimmed(written.substr(0, written.find('#')));
        if (line.empty())
            continue;
        const std::string named = "line " + std::to_string(number);
        // A section without a name is no section: the library would read its name's last letter.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']')
            return named + " is a '[section]' line: a configuration file of this gateway has no sections" + notShown;
        const std::string::size_type equals = line.find('=');
        const std::string key = equals == std::string::npos ? std::string() : trimmed(line.substr(0, equals));
        if (!isKeyText(key))
            return named + " is no 'key=value' line" + notShown;
        if (keys.count(key) != 0)
            continue;
        const std::string meant = Common::Spelling::slipOf(key, known);
        if (meant.empty())
            return named + " holds an unrecognised option" + notShown;
        return named + " holds the unrecognised option '" + key + "' (did you mean '" + meant + "'?)";
    }
    return std::string();
}

} // namespace velmosdk
