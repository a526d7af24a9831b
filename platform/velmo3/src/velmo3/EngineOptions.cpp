/*
 * Cuts a project command line into words at blanks outside double quotes and turns the value of
 * the test option into a positive int. Engine::projectOpen parses before it calls the model, so a
 * malformed value throws while nothing has been opened yet.
 */
#include "velmo3/EngineOptions.h"

#include "velmo3/EngineFailure.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace velmo3 {

namespace {

const std::string testErrorCodeOption = "--test-error-code=";

std::vector<std::string> splitWords(const std::string& commandLine)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (char c : commandLine)
    {
        if (c == '"')
        {
            quoted = !quoted;
            // A quote is dropped but begins a word, so an empty quoted path still takes the first
            // place and is not mistaken for an option.
            inWord = true;
        }
        else if (!quoted && (c == ' ' || c == '\t'))
        {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        }
        else
        {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

int parseCode(const std::string& word)
{
    const std::string digits = word.substr(testErrorCodeOption.size());
    char* end = nullptr;
    errno = 0;
    const long code = std::strtol(digits.c_str(), &end, 10);
    // "12x" leaves end at the x, and 0 is refused because it means "not set". errno covers only
    // the range of long, which may be wider than int.
    if (digits.empty() || *end != '\0' || errno != 0 || code <= 0 || code > INT_MAX)
        throw EngineFailure(EngineFailure::BadOption, "invalid engine option '" + word + "'");
    return static_cast<int>(code);
}

} // namespace

EngineOptions EngineOptions::parse(const std::string& commandLine)
{
    EngineOptions options;
    // When the option is repeated, the last one wins.
    const std::vector<std::string> words = splitWords(commandLine);
    // The first word is the project path, whatever it looks like.
    for (std::size_t i = 1; i < words.size(); ++i)
        if (words[i].compare(0, testErrorCodeOption.size(), testErrorCodeOption) == 0)
            options.testErrorCode = parseCode(words[i]);
    return options;
}

} // namespace velmo3
