// The access log: one line per finished browser request in Squid's native format, so that
// proxy-log tools read it unchanged:
//   time.ms elapsed client result/status bytes method URL - hierarchy/peer type
// appended to Log\accessFile (empty: no log).
//
// A worker formats its request's line into lines of its own thread and goes on; one writer
// thread collects every thread's lines and appends them to the file together. No worker waits
// for the file or for another worker: the only lock a worker takes is its own thread's, which
// the writer takes for as long as it copies what is there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/logfile/AppendFile.h"
#include "service/accesslog/AccessRecord.h"

// The line, with its LF. Fields that could hold a space or a control character are written so
// that none does (URL bytes %-escaped, others with '_'); an empty field is "-".
std::string FormatAccessLine(const AccessRecord& record);
// The same line appended to `out`.
void AppendAccessLine(const AccessRecord& record, std::string& out);

// The media type of a Content-Type value, without parameters ("text/html; charset=utf-8" gives
// "text/html"); "-" when there is none.
std::string MediaType(std::string_view contentType);

class AccessLog {
 public:
  // The file the log goes to: Log\accessFile, or DefaultFileName() while it is not set; ""
  // when the log is off.
  static std::string FileName();
  // The installed gateway's access log when the registry in use is the installed one, else
  // access.log in the registry's folder.
  static std::string DefaultFileName();

  // Lines of one thread that the writer has not taken yet, at most this many bytes: past it (a
  // writer held up by a slow disk) a line is counted as lost instead of waited for.
  static constexpr std::size_t kMaxHeldBytes = 1 << 20;

  AccessLog();
  // Every line given is written (or counted lost) before the writer ends.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // The request's line, to `file` (FileName() as the request read it; "" when the log is
  // off); never waits for the file.
  void Write(const AccessRecord& record, const std::string& file);
  // Returns once every line given before the call is in the file or counted lost.
  void Flush();
  std::uint64_t LostLines() const { return file_.LostLines() + dropped_.load(std::memory_order_relaxed); }
  std::string LastError() const { return file_.LastError(); }

 private:
  struct ThreadLines;
  ThreadLines& Mine();
  void StartWriter();
  void Run();
  // Takes every thread's lines into the batch; forgets the threads that have ended.
  void Collect(std::string& batch, std::uint64_t& lines);
  void WriteBatch(const std::string& batch, std::uint64_t lines);

  const std::uint64_t id_;  // tells a thread's lines of this log from those of an earlier one
  AppendFile file_;         // the writer's
  std::mutex pathLock_;
  std::string path_;  // the file named by the latest line
  std::mutex threadsLock_;
  std::vector<std::shared_ptr<ThreadLines>> threads_;
  std::once_flag started_;
  std::thread writer_;
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::atomic<bool> sleeping_{false};  // the writer waits for a line: the next one wakes it
  bool stop_ = false;                  // guarded by wakeLock_
  std::atomic<std::uint64_t> given_{0};
  std::uint64_t done_ = 0;  // lines written or lost, guarded by wakeLock_
  std::atomic<std::uint64_t> dropped_{0};
};
