// An input stream fed piece by piece, for a reader under test: texts, long
// runs of one byte produced a chunk at a time (never held whole), and gates
// that run on the reading thread when the reader gets that far, so a test
// can hold the reader at a chosen point.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <streambuf>
#include <string>

namespace kestrune::testing {

class ScriptedInput final : public std::streambuf {
 public:
  ScriptedInput& text(std::string bytes) {
    pieces_.push_back(Piece{std::move(bytes), 0, 0, {}});
    return *this;
  }
  ScriptedInput& repeated(char byte, std::size_t count) {
    pieces_.push_back(Piece{std::string(1, byte), count, 0, {}});
    return *this;
  }
  ScriptedInput& gate(std::function<void()> wait) {
    pieces_.push_back(Piece{{}, 0, 0, std::move(wait)});
    return *this;
  }

 protected:
  int_type underflow() override {
    while (!pieces_.empty()) {
      Piece& piece = pieces_.front();
      if (piece.gate) {
        auto wait = std::move(piece.gate);
        pieces_.pop_front();
        wait();
        continue;
      }
      if (piece.repeat == 0) {
        if (piece.bytes.empty()) {
          pieces_.pop_front();
          continue;
        }
        buffer_ = std::move(piece.bytes);
        pieces_.pop_front();
      } else {
        const std::size_t n = std::min<std::size_t>(piece.repeat - piece.produced, kChunk);
        buffer_.assign(n, piece.bytes[0]);
        piece.produced += n;
        if (piece.produced == piece.repeat) pieces_.pop_front();
      }
      setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
      return traits_type::to_int_type(buffer_[0]);
    }
    return traits_type::eof();
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  struct Piece {
    std::string bytes;         // the text, or the repeated byte
    std::size_t repeat = 0;    // > 0: a run of bytes[0]
    std::size_t produced = 0;  // of a run
    std::function<void()> gate;
  };
  std::deque<Piece> pieces_;
  std::string buffer_;
};

}  // namespace kestrune::testing
