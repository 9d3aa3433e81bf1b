/*
 * Turns an account record into the line that carries it and back, and derives the state shown to
 * an operator. FormatAccountLine and ParseAccountLine rely on the same field order, so the two
 * must change together. Parsing fills a local record and hands it over only once all five fields
 * are read, so a refused line leaves the caller's record as it was.
 */
#include "common/AccountRecord.h"

#include <charconv>
#include <vector>

AccountState StateOf(const AccountRecord& record) {
  // Time is tested before browsers: 0 seconds left with 2 browsers open gives kNoTime.
  if (record.secondsLeft <= 0) return AccountState::kNoTime;
  return record.browsers > 0 ? AccountState::kBrowsing : AccountState::kIdle;
}

std::string_view StateText(AccountState state) {
  switch (state) {
    case AccountState::kBrowsing: return "browsing now";
    case AccountState::kIdle: return "idle";
    case AccountState::kNoTime: return "no time";
  }
  return "";
}

std::string FormatAccountLine(const AccountRecord& record) {
  return record.address + ' ' + std::to_string(record.expiry) + ' ' + std::to_string(record.activated) + ' ' +
         std::to_string(record.secondsLeft) + ' ' + std::to_string(record.browsers);
}

namespace {

bool ReadNumber(std::string_view text, std::int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end test is what refuses "12x".
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool ParseAccountLine(std::string_view line, AccountRecord& record) {
  std::vector<std::string_view> fields;
  // A sixth piece already proves the line too long, so splitting stops there.
  while (!line.empty() && fields.size() < 6) {
    const auto space = line.find(' ');
    fields.push_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  if (fields.size() != 5 || fields[0].empty()) return false;
  AccountRecord parsed;
  parsed.address = std::string(fields[0]);
  if (!ReadNumber(fields[1], parsed.expiry) || !ReadNumber(fields[2], parsed.activated) ||
      !ReadNumber(fields[3], parsed.secondsLeft) || !ReadNumber(fields[4], parsed.browsers))
    return false;
  record = std::move(parsed);
  return true;
}
