/*
 * Finds where an HTTP message body ends while its bytes arrive in pieces of any size. The
 * constructor picks the first state from the framing, and Take and TakeContent both run Consume,
 * which returns how many bytes belonged to the body. A chunked body cycles through kSize, kData
 * and kDataEnd until a chunk of size 0 leads to kTrailer and then kDone. The state, the bytes left
 * and the partial line survive between calls, so the bytes must be passed in order and without
 * gaps.
 */
#include "service/wwwsocket/MessageBody.h"

#include <algorithm>
#include <limits>

#include "common/Text.h"

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A length of zero or less is done at once. With kClose no byte ever leads to kDone: only the
// sender's close ends that body.
MessageBody::MessageBody(BodyFraming framing, std::int64_t length) : framing_(framing) {
  switch (framing) {
    case BodyFraming::kNone: state_ = State::kDone; break;
    case BodyFraming::kLength:
      left_ = length;
      state_ = length > 0 ? State::kData : State::kDone;
      break;
    case BodyFraming::kChunked: state_ = State::kSize; break;
    case BodyFraming::kClose: state_ = State::kData; break;
  }
}

std::size_t MessageBody::Take(std::string_view bytes) { return Consume(bytes, nullptr); }

// Appends to data without clearing it. Chunk sizes, line ends and trailer fields are consumed but
// not appended.
std::size_t MessageBody::TakeContent(std::string_view bytes, std::string& data) { return Consume(bytes, &data); }

// A result smaller than bytes.size() means the body is done or has failed, and the remaining bytes
// were not consumed.
std::size_t MessageBody::Consume(std::string_view bytes, std::string* data) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const std::string_view rest = bytes.substr(taken);
    switch (state_) {
      case State::kDone:
      case State::kFailed: return taken;
      case State::kData: {
        if (framing_ == BodyFraming::kClose) {
          if (data != nullptr) data->append(rest);
          return bytes.size();
        }
        // Compared as 64-bit values, so a left_ too big for size_t is not cut before the minimum
        // is taken.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(rest.size())));
        if (data != nullptr) data->append(rest.substr(0, n));
        taken += n;
        left_ -= static_cast<std::int64_t>(n);
        if (left_ == 0) {
          if (framing_ == BodyFraming::kLength) {
            state_ = State::kDone;
          } else {
            state_ = State::kDataEnd;
            dataEndSeen_ = 0;
          }
        }
        break;
      }
      case State::kDataEnd: {
        // The CR LF that closes a chunk's data.
        constexpr std::string_view kCrLf = "\r\n";
        // One byte is checked per pass, so a CR ending one call and an LF starting the next still
        // match.
        if (rest.front() != kCrLf[dataEndSeen_]) {
          state_ = State::kFailed;
          return taken;
        }
        ++taken;
        if (++dataEndSeen_ == kCrLf.size()) state_ = State::kSize;
        break;
      }
      case State::kSize:
      case State::kTrailer: {
        const auto lf = rest.find('\n');
        // The limits below leave n at least 1, since a line_ or trailer already past its limit has
        // failed, so the loop always advances.
        std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
        // Never more than one byte past a limit, so the failure comes at the same byte however
        // the stream is split.
        n = std::min(n, kMaxLineBytes + 3 - line_.size());
        if (state_ == State::kTrailer) n = std::min(n, kMaxTrailerBytes + 1 - trailerBytes_);
        // A line split between calls is gathered here: "1" and then "A\r\n" is read as size 1A.
        line_.append(rest.substr(0, n));
        taken += n;
        // Counts all trailer lines together, line ends included, so many short fields also reach
        // the limit.
        if (state_ == State::kTrailer) trailerBytes_ += n;
        if (line_.size() > kMaxLineBytes + 2 || trailerBytes_ > kMaxTrailerBytes) {
          state_ = State::kFailed;
          return taken;
        }
        if (lf != std::string_view::npos && n == lf + 1) EndOfLine();
        break;
      }
    }
  }
  return taken;
}

void MessageBody::EndOfLine() {
  // line_ ends with LF; a line must end with CR LF.
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
    state_ = State::kFailed;
    return;
  }
  const std::string_view line = std::string_view(line_).substr(0, line_.size() - 2);
  if (state_ == State::kTrailer) {
    std::string_view name;
    std::string_view value;
    // A blank line ends the trailer, and with it the body.
    if (line.empty()) {
      state_ = State::kDone;
    } else if (line.find('\r') != std::string_view::npos || !SplitField(line, name, value)) {
      state_ = State::kFailed;
    }
    line_.clear();
    return;
  }
  // chunk-size [ ; extensions ]: at least one hex digit, no more than fit the count.
  std::int64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const int digit = HexDigitValue(line[i]);
    if (digit < 0) break;
    // Checked before multiplying: at or below this bound, size * 16 + 15 still fits. Leading zeros
    // do not count against it.
    if (size > (std::numeric_limits<std::int64_t>::max() >> 4)) {
      state_ = State::kFailed;
      return;
    }
    size = size * 16 + digit;
  }
  const std::string_view after = line.substr(i);
  // When only blanks follow the digits, find_first_not_of gives npos, and the minimum turns that
  // into an empty view.
  const std::string_view trimmed = after.substr(std::min(after.find_first_not_of(" \t"), after.size()));
  // "1A;x=1" passes with size 1 * 16 + 10 = 26, and the extension is ignored. "1A x" and a line
  // without a leading hex digit fail.
  if (i == 0 || (!trimmed.empty() && trimmed.front() != ';') || line.find('\r') != std::string_view::npos) {
    state_ = State::kFailed;
    return;
  }
  // Emptied before the next state, because the trailer gathers its lines in the same buffer.
  line_.clear();
  if (size == 0) {
    state_ = State::kTrailer;
  } else {
    left_ = size;
    state_ = State::kData;
  }
}
