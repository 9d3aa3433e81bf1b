#include "service/accesslog/AccessLog.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "packaging/InstallPaths.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/registry/Registry.h"
#include "settings/SettingsTable.h"

namespace {

bool Plain(unsigned char c) { return c > 0x20 && c < 0x7F; }

// Spaces and control bytes would split the line's fields: %-escaped in a URL.
void AppendUrl(std::string_view url, std::string& out) {
  if (url.empty()) {
    out += '-';
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  while (!url.empty()) {
    // The plain run at once, then the byte that ends it.
    const auto run = static_cast<std::size_t>(
        std::find_if(url.begin(), url.end(), [](char ch) { return !Plain(static_cast<unsigned char>(ch)); }) -
        url.begin());
    out.append(url.substr(0, run));
    if (run == url.size()) return;
    const auto c = static_cast<unsigned char>(url[run]);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    url.remove_prefix(run + 1);
  }
}

// Other bytes than plain ones give '_'.
void AppendPlain(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.append(text);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (!Plain(static_cast<unsigned char>(out[i]))) out[i] = '_';
  }
}

void AppendField(std::string_view text, std::string& out) {
  if (text.empty()) {
    out += '-';
    return;
  }
  AppendPlain(text, out);
}

std::string Field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendField(text, out);
  return out;
}

// The writer gathers lines for this long after a write, so that under load one write carries
// the lines of many requests.
constexpr auto kGather = std::chrono::milliseconds(1);
// A writer with nothing to do looks at the threads this often (to forget those that ended).
constexpr auto kIdleLook = std::chrono::seconds(1);

std::atomic<std::uint64_t> nextLogId{1};

}  // namespace

// One thread's lines for one log; shared by the thread (until it ends) and the writer.
struct AccessLog::ThreadLines {
  std::mutex lock;
  std::string text;
  std::uint64_t count = 0;
  std::string path;  // the file its latest line went to
  std::atomic<bool> ended{false};
};

namespace {

// The calling thread's lines, of the log it last wrote to.
struct ThreadSlot {
  std::uint64_t log = 0;
  std::shared_ptr<void> lines;
  std::atomic<bool>* ended = nullptr;
  ~ThreadSlot() {
    if (ended != nullptr) ended->store(true, std::memory_order_release);
  }
};

thread_local ThreadSlot slot;

// `value` in decimal, padded on the left with `pad` to `width` characters.
void AppendDecimal(std::int64_t value, std::string& out, std::size_t width = 0, char pad = ' ') {
  char digits[24];
  const auto formatted = std::to_chars(digits, digits + sizeof digits, value);
  const auto length = static_cast<std::size_t>(formatted.ptr - digits);
  if (length < width) out.append(width - length, pad);
  out.append(digits, length);
}

}  // namespace

std::string MediaType(std::string_view contentType) {
  const auto semicolon = contentType.find(';');
  std::string_view type = contentType.substr(0, semicolon);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type.empty() ? std::string("-") : Field(type);
}

void AppendAccessLine(const AccessRecord& r, std::string& out) {
  // "%lld.%03d %6lld ", by hand: a printf per field cost more than the rest of the line.
  AppendDecimal(r.startMs / 1000, out);
  out += '.';
  AppendDecimal(r.startMs % 1000, out, 3, '0');
  out += ' ';
  AppendDecimal(r.durationMs, out, 6, ' ');
  out += ' ';
  AppendField(r.client, out);
  out += ' ';
  out += ResultName(r.outcome.result);
  out += '/';
  AppendDecimal(r.outcome.status, out, 3, '0');
  out += ' ';
  AppendDecimal(r.bytes, out);
  out += ' ';
  AppendField(r.method, out);
  out += ' ';
  AppendUrl(r.url, out);
  out += " - ";
  // HierarchyText(r.outcome), written in place.
  out += HierarchyName(r.outcome.hierarchy);
  out += '/';
  if (r.outcome.hierarchy == Hierarchy::kNone) {
    out += '-';
  } else {
    AppendPlain(r.outcome.peer, out);
  }
  out += ' ';
  AppendField(r.outcome.contentType, out);
  out += '\n';
}

// Where the log goes while Log\accessFile is not set: the installed gateway's log folder, or,
// for a gateway on a registry folder of its own (QUILLGATE_REGISTRY, a user's
// ~/.config/quillgate), access.log beside that registry, so that a gateway started on a
// throw-away registry never writes into the installed gateway's log.
std::string AccessLog::DefaultFileName() {
  const std::string hive = RegHiveFile(HKEY_LOCAL_MACHINE);
  const std::size_t slash = hive.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : hive.substr(0, slash);
  if (folder == kInstalledRegistryFolder) return std::string(kInstalledAccessLog);
  return folder + "/access.log";
}

std::string AccessLog::FileName() {
  std::string name = Read(kAccessFile);
  if (name == kAccessFile.defaultValue && !ReadStored(kAccessFile)) {
    // The registry's folder does not change while the gateway runs.
    static const std::string fallback = DefaultFileName();
    name = fallback;
  }
  return name;
}

std::string FormatAccessLine(const AccessRecord& record) {
  std::string line;
  AppendAccessLine(record, line);
  return line;
}

AccessLog::AccessLog() : id_(nextLogId.fetch_add(1, std::memory_order_relaxed)) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard guard(wakeLock_);
    stop_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  // Whatever is left goes out here, on the last thread that uses the log.
  std::string batch;
  std::uint64_t lines = 0;
  Collect(batch, lines);
  if (lines != 0) WriteBatch(batch, lines);
}

AccessLog::ThreadLines& AccessLog::Mine() {
  if (slot.log != id_ || !slot.lines) {
    auto lines = std::make_shared<ThreadLines>();
    if (slot.ended != nullptr) slot.ended->store(true, std::memory_order_release);  // an earlier log's
    slot.log = id_;
    slot.ended = &lines->ended;
    slot.lines = lines;
    std::lock_guard guard(threadsLock_);
    threads_.push_back(std::move(lines));
  }
  return *static_cast<ThreadLines*>(slot.lines.get());
}

void AccessLog::Write(const AccessRecord& record, const std::string& path) {
  if (path.empty()) return;
  std::call_once(started_, [this] { StartWriter(); });
  ThreadLines& mine = Mine();
  {
    std::lock_guard guard(mine.lock);
    if (mine.text.size() >= kMaxHeldBytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (mine.path != path) {
      mine.path = path;
      std::lock_guard named(pathLock_);
      path_ = path;
    }
    AppendAccessLine(record, mine.text);
    ++mine.count;
  }
  given_.fetch_add(1, std::memory_order_release);
  // Only a writer that waits is woken: under load it is busy, and a line costs no call.
  if (sleeping_.load(std::memory_order_acquire) && sleeping_.exchange(false, std::memory_order_acq_rel)) {
    { std::lock_guard guard(wakeLock_); }
    wake_.notify_one();
  }
}

void AccessLog::Flush() {
  const std::uint64_t target = given_.load(std::memory_order_acquire);
  std::unique_lock guard(wakeLock_);
  if (!writer_.joinable()) return;
  sleeping_.store(false, std::memory_order_release);
  wake_.notify_one();
  written_.wait(guard, [&] { return done_ >= target; });
}

void AccessLog::StartWriter() {
  std::lock_guard guard(wakeLock_);
  writer_ = std::thread([this] { Run(); });
}

void AccessLog::Collect(std::string& batch, std::uint64_t& lines) {
  std::lock_guard guard(threadsLock_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    ThreadLines& thread = **it;
    // Read first: every line of a thread that has ended is in its text by then.
    const bool ended = thread.ended.load(std::memory_order_acquire);
    {
      std::lock_guard own(thread.lock);
      if (!thread.text.empty()) {
        batch += thread.text;
        lines += thread.count;
        thread.text.clear();  // keeps its room: the thread's next lines need no allocation
        thread.count = 0;
      }
    }
    it = ended ? threads_.erase(it) : it + 1;
  }
}

void AccessLog::WriteBatch(const std::string& batch, std::uint64_t lines) {
  std::string path;
  {
    std::lock_guard named(pathLock_);
    path = path_;
  }
  const std::uint64_t lostBefore = file_.LostLines();
  if (!file_.Append(path, batch, lines)) {
    // Said at the first loss and at every thousandth, not for every line of a full disk.
    const std::uint64_t lost = file_.LostLines();
    if (lostBefore == 0 || lostBefore / 1000 != lost / 1000)
      DiagnosticLog("access log %s: %llu line(s) lost (%s); %llu lost since the start", path.c_str(),
                    static_cast<unsigned long long>(lines), file_.LastError().c_str(),
                    static_cast<unsigned long long>(lost));
  }
  {
    std::lock_guard guard(wakeLock_);
    done_ += lines;
  }
  written_.notify_all();
}

void AccessLog::Run() {
  std::string batch;
  for (;;) {
    batch.clear();
    std::uint64_t lines = 0;
    Collect(batch, lines);
    if (lines != 0) {
      WriteBatch(batch, lines);
      std::this_thread::sleep_for(kGather);
      continue;
    }
    std::unique_lock guard(wakeLock_);
    if (stop_) return;  // nothing was left
    // Sleeping from here: a line given after this store wakes the writer, and one given before
    // is found by the look below.
    sleeping_.store(true, std::memory_order_seq_cst);
    guard.unlock();
    Collect(batch, lines);
    if (lines != 0) {
      sleeping_.store(false, std::memory_order_relaxed);
      WriteBatch(batch, lines);
      continue;
    }
    guard.lock();
    wake_.wait_for(guard, kIdleLook, [&] { return stop_ || !sleeping_.load(std::memory_order_acquire); });
    sleeping_.store(false, std::memory_order_relaxed);
  }
}
