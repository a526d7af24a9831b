/*
 * Writes a value to a stream as styled JSON: layout_ builds the whole text first, then write sends
 * it out in one call, and operator<< does this with a tab indent.
 */
#include "Json/StyledStreamWriter.h"

#include <ostream>

namespace Json {

StyledStreamWriter::StyledStreamWriter(const std::string& indentation)
    : document_(nullptr), layout_(StyledLayout::standardRightMargin, indentation, true)
{
}

void StyledStreamWriter::write(std::ostream& out, const Value& root)
{
    document_ = &out;
    const std::string& text = layout_.write(root);
    document_->write(text.data(), static_cast<std::streamsize>(text.size()));
    document_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const Value& root)
{
    StyledStreamWriter writer("\t");
    writer.write(out, root);
    return out;
}

} // namespace Json
