#include "ZERB/ReusedTexts.h"

namespace ZERB {

namespace {

struct KeptTexts
{
    std::vector<std::string> texts;
    bool lent = false;
};

thread_local KeptTexts t_kept;

} // namespace

ReusedTexts::ReusedTexts()
{
    if (t_kept.lent)
        return;
    m_texts.swap(t_kept.texts);
    t_kept.lent = true;
    m_lent = true;
}

ReusedTexts::~ReusedTexts()
{
    if (!m_lent)
        return;
    t_kept.lent = false;
    if (cost(m_texts) <= keptBytes)
        t_kept.texts.swap(m_texts);
}

std::size_t ReusedTexts::cost(const std::vector<std::string>& texts)
{
    // A string whose capacity is that of an empty one keeps its text inside the object.
    static const std::size_t inside = std::string().capacity();
    std::size_t bytes = texts.capacity() * sizeof(std::string);
    for (const std::string& text : texts)
        if (text.capacity() > inside)
            bytes += text.capacity() + 1;
    return bytes;
}

} // namespace ZERB
