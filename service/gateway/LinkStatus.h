// What the gateway tells of its state to those who may not read its settings: the desktop's
// session icon (from the state file in the runtime folder), the status page and the unit's
// status line. A snapshot of the link (down, dialling, up, since when, the entry), whether the
// gateway is paused and how many browsers are connected, with the count and reason of failed dials
// so a reader sees each failure once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

enum class LinkState { Down, Dialling, Up };

struct LinkStatus {
  LinkState link = LinkState::Down;
  std::int64_t since = 0;  // when the link came to this state, seconds since 1970 (UTC)
  bool paused = false;
  std::string entry;  // the dial-up entry of the link; "" over the LAN
  std::uint32_t browsers = 0;
  std::uint32_t dialFailures = 0;  // failed dials since the gateway started
  std::string failure;             // why the last one failed
  std::int64_t pid = 0;            // the publishing gateway's process
  std::uint32_t port = 0;          // its browsers' port, where its status page also answers; 0 unknown

  bool operator==(const LinkStatus&) const = default;
};

// "down", "dialling", "up".
std::string_view LinkStateName(LinkState state);

// The state file: one "name=value" line each, in a fixed order.
std::string FormatLinkStatus(const LinkStatus& status);
// The state file read back; nullopt when it lacks the link line or has a value that does not
// read. Unknown lines are passed over, so a later gateway may add some.
std::optional<LinkStatus> ParseLinkStatus(std::string_view text);

// In words: "link up (Office DSL), 3 browsers", "dialling Office DSL, 1 browser", "link down,
// no browsers", "paused, ...".
std::string DescribeLinkStatus(const LinkStatus& status);

// Publishes the status to the state file, replacing it whole at each change; the file goes when
// the publisher does. Safe from any thread.
class LinkStatusPublisher {
 public:
  static constexpr const char* kFileName = "status";

  // `file` "" publishes nowhere (the status is still kept for Current).
  explicit LinkStatusPublisher(std::string file);
  ~LinkStatusPublisher();
  LinkStatusPublisher(const LinkStatusPublisher&) = delete;
  LinkStatusPublisher& operator=(const LinkStatusPublisher&) = delete;

  // Writes the file when the status differs from the last one published.
  void Publish(const LinkStatus& status);
  LinkStatus Current() const;
  const std::string& File() const { return file_; }

 private:
  std::string file_;
  mutable std::mutex lock_;
  LinkStatus current_;  // guarded by lock_
  bool written_ = false;
};
