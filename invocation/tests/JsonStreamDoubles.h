// Stream doubles for the JSON encoding's tests: a read side that hands out chosen pieces and a
// write side that takes a fixed number of bytes per call.
#pragma once

#include "net/IReadDataStream.h"
#include "net/IWriteDataStream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

namespace jsontest {

// Each recv hands out the next piece (cut to the size asked for; the rest stays first); an empty
// piece is a read of 0 bytes. Notes every size asked for.
class PieceStream : public net::IReadDataStream
{
public:
    void add(const std::string& piece) { m_pieces.push_back(piece); }
    // Adds text in pieces of size bytes.
    void addCut(const std::string& text, size_t size)
    {
        for (size_t at = 0; at < text.size(); at += size)
            m_pieces.push_back(text.substr(at, size));
    }
    bool empty() const { return m_pieces.empty(); }

    int recv(int size, void* buffer) override
    {
        if (m_pieces.empty())
            return 0;
        std::string& piece = m_pieces.front();
        const size_t count = std::min(piece.size(), static_cast<size_t>(size));
        std::memcpy(buffer, piece.data(), count);
        if (count == piece.size())
            m_pieces.pop_front();
        else
            piece.erase(0, count);
        return static_cast<int>(count);
    }

private:
    std::deque<std::string> m_pieces;
};

// Takes at most perCall bytes per send and keeps them in order.
class TakingStream : public net::IWriteDataStream
{
public:
    explicit TakingStream(int perCall) : m_perCall(perCall) {}

    int send(int size, const void* data) override
    {
        ++calls;
        const int count = std::min(size, m_perCall);
        taken.append(static_cast<const char*>(data), static_cast<size_t>(count));
        return count;
    }

    std::string taken;
    int calls = 0;

private:
    int m_perCall;
};

} // namespace jsontest
