// Finds where a message body ends as its bytes stream past, without holding more than one
// chunk-size or trailer line of it: the gateway relays bodies of any length in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/wwwsocket/HttpFields.h"

class MessageBody {
 public:
  // A chunk-size line (with its extensions) or a trailer field line longer than this is refused.
  static constexpr std::size_t kMaxLineBytes = 4096;
  // All trailer lines together.
  static constexpr std::size_t kMaxTrailerBytes = 65536;

  MessageBody(BodyFraming framing, std::int64_t length);

  // Takes the next bytes of the stream and tells how many of them belong to the body; the rest
  // (after the body's end) belongs to whatever follows it. After a failure nothing more is taken.
  std::size_t Take(std::string_view bytes);
  // As Take, and appends the body's content among those bytes to `data`: of a chunked body only
  // the chunks' data, without the chunk-size lines, the line ends around them and the trailer;
  // of the other framings every body byte. It never holds more than Take does.
  std::size_t TakeContent(std::string_view bytes, std::string& data);
  // The body is complete.
  bool Done() const { return state_ == State::kDone; }
  // The bytes are no valid chunked coding.
  bool Failed() const { return state_ == State::kFailed; }
  // A close of the sender now would end the body correctly.
  bool EndsAtClose() const { return framing_ == BodyFraming::kClose || Done(); }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };

  std::size_t Consume(std::string_view bytes, std::string* data);
  // A complete chunk-size line (without its CR LF) or trailer line.
  void EndOfLine();

  BodyFraming framing_;
  State state_;
  std::int64_t left_ = 0;        // bytes of the body (kLength) or of the current chunk (kData) to come
  std::string line_;             // the line being collected (kSize, kTrailer)
  std::size_t dataEndSeen_ = 0;  // of the CR LF after a chunk's data
  std::size_t trailerBytes_ = 0;
};
