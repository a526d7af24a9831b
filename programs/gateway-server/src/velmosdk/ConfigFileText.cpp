/*
 * Loads a configuration file into one string and vets its lines before the options are stored. The
 * caller hands the string from read() to unreadLine() with the known option names, and parses that
 * same string only when the answer is empty. Failures travel two ways: read() throws, unreadLine()
 * returns the reason.
 */
#include "velmosdk/ConfigFileText.h"

#include "Common/ByteOrderMark.h"
#include "Common/Spelling.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace velmosdk {

namespace {

// text without the blanks the options library trims from a line and a key.
std::string trimmed(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    const std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    // A character that is no blank exists here, so the second search cannot fail: " key\r" gives 1
    // and 3, hence length 3.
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
    // An empty file sets the fail bit of text, not of file, and still yields "".
    text << file.rdbuf();
    std::string read = text.str();
    // Changes read in place; a text returned here is the reason to refuse the file.
    const std::string wide = Common::ByteOrderMark::takeOff(read);
    if (!wide.empty())
        throw std::runtime_error(wide);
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
        // Counted before blank and comment lines are skipped, so the number matches the line in an
        // editor.
        ++number;
        const std::string line = trimmed(written.substr(0, written.find('#')));
        if (line.empty())
            continue;
        const std::string named = "line " + std::to_string(number);
        // A section without a name is no section: the library would read its name's last letter.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']')
            return named + " is a '[section]' line: a configuration file of this gateway has no sections" + notShown;
        const std::string::size_type equals = line.find('=');
        // The first "=" splits, so "a=b=c" has the key "a"; without one the key is empty, which
        // isKeyText refuses.
        const std::string key = equals == std::string::npos ? std::string() : trimmed(line.substr(0, equals));
        if (!isKeyText(key))
            return named + " is no 'key=value' line" + notShown;
        // A key given twice passes, as only its name is checked.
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
