#include "base/log_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "base/thread_name.h"

namespace tervane::log {

namespace {

// Lines waiting for the writer, in bytes: a burst of about 10,000 lines.
constexpr size_t kMaxBytes = size_t{1} << 20;
// Longer messages are cut: one entry must not take the whole buffer.
constexpr size_t kMaxEntry = size_t{16} << 10;
// How long the writer waits for a console that takes no bytes before it
// skips it; afterwards it only looks (no wait) until the console takes bytes.
constexpr int kBlockedWaitMs = 100;

enum class Kind : uint8_t { kLine, kProgress };

// An entry in the buffer: this header, then `len` bytes of message.
struct Header {
  int64_t sec;  // wall clock, when the entry was made
  uint32_t len;
  Level level;
  Kind kind;
};

// Relaxed: the threshold is an independent setting.
std::atomic<uint8_t> g_threshold{static_cast<uint8_t>(Level::kDebug)};

std::string_view Tag(Level level) {
  switch (level) {
    case Level::kDebug: return "[DEBUG] ";
    case Level::kInfo: return "[INFO] ";
    case Level::kWarn: return "[WARN] ";
    case Level::kError: return "[ERROR] ";
  }
  return "[INFO] ";
}

// The syslog priority the journal reads from a "<N>" prefix.
char Priority(Level level) {
  switch (level) {
    case Level::kDebug: return '7';
    case Level::kInfo: return '6';
    case Level::kWarn: return '4';
    case Level::kError: return '3';
  }
  return '6';
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t CountLines(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

int64_t NowSec() { return static_cast<int64_t>(std::time(nullptr)); }

// A console the writer writes to, with what it could not take.
struct Target {
  int fd;
  bool blocked = false;  // the last attempt found it taking no bytes
  uint64_t skipped = 0;  // lines not written to it since it last took bytes
};

class Sink {
 public:
  static Sink& Get() {
    // Never destroyed: the writer thread may run until the process ends.
    static Sink* s = new Sink();
    return *s;
  }

  void Push(Level level, Kind kind, std::string_view msg) {
    if (kind == Kind::kLine && !Enabled(level)) return;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    std::string cut;
    if (msg.size() > kMaxEntry) {
      cut = fmt::format("{} ... ({} bytes cut)", msg.substr(0, kMaxEntry), msg.size() - kMaxEntry);
      msg = cut;
    }
    Header h;
    std::memset(&h, 0, sizeof h);  // the padding goes into the buffer too
    h.sec = NowSec();
    h.len = static_cast<uint32_t>(msg.size());
    h.level = level;
    h.kind = kind;
    if (!queued_.load(std::memory_order_acquire)) {
      std::string one(reinterpret_cast<const char*>(&h), sizeof h);
      one.append(msg);
      MutexLock l(io_mu_);
      WriteBatch(one, 0);
      return;
    }
    bool wake;
    {
      MutexLock l(mu_);
      if (pending_.size() + sizeof h + msg.size() > kMaxBytes) {
        dropped_++;
        dropped_total_++;
        return;
      }
      pending_.append(reinterpret_cast<const char*>(&h), sizeof h);
      pending_.append(msg);
      queued_count_++;
      wake = sleeping_;
      sleeping_ = false;
    }
    if (wake) cv_.NotifyOne();
  }

  void SetConsole(int fd) {
    MutexLock l(io_mu_);
    console_ = Target{fd};
  }
  void SetProgress(int fd) {
    MutexLock l(io_mu_);
    progress_ = Target{fd};
  }
  void SetJournal(bool on) {
    MutexLock l(io_mu_);
    journal_ = on;
  }

  Error OpenFile(const std::string& path) {
    int fd = -1;
    if (!path.empty()) {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return Error::FromErrno("open " + path, errno);
    }
    MutexLock l(io_mu_);
    if (file_ >= 0) ::close(file_);
    file_ = fd;
    path_ = path;
    return Error();
  }

  void Reopen() {
    if (queued_.load(std::memory_order_acquire)) {
      {
        MutexLock l(mu_);
        reopen_ = true;
        sleeping_ = false;
      }
      cv_.NotifyOne();
      return;
    }
    std::string outcome;
    Level level;
    {
      MutexLock l(io_mu_);
      level = ReopenLocked(&outcome);
    }
    if (!outcome.empty()) Push(level, Kind::kLine, outcome);
  }

  void Start() {
    MutexLock l(start_mu_);
    if (started_) return;
    started_ = true;
    try {
      std::thread([this] {
        SetThreadName("tv-log");
        RunWriter();
      }).detach();
    } catch (const std::system_error& e) {
      // Lines stay direct: slower, but none is lost and nothing throws.
      Push(Level::kError, Kind::kLine,
           fmt::format("log writer thread not started ({}): writing lines directly", e.what()));
      return;
    }
    queued_.store(true, std::memory_order_release);
  }

  void Flush(std::chrono::steady_clock::time_point deadline) {
    MutexLock l(mu_);
    const uint64_t target = queued_count_;
    while (written_ < target && std::chrono::steady_clock::now() < deadline) {
      if (sleeping_) {
        sleeping_ = false;
        cv_.NotifyOne();
      }
      done_.WaitUntil(mu_, deadline);
    }
  }

  uint64_t DroppedTotal() {
    MutexLock l(mu_);
    return dropped_total_;
  }

 private:
  Sink() = default;

  // The writer thread: takes the whole buffer at a time, so a burst costs
  // one write per target, and sleeps while nothing is queued.
  void RunWriter() {
    std::string batch;
    for (;;) {
      uint64_t batch_end;
      uint64_t dropped;
      bool reopen;
      {
        MutexLock l(mu_);
        while (pending_.empty() && dropped_ == 0 && !reopen_) {
          sleeping_ = true;
          cv_.Wait(mu_);
        }
        batch.swap(pending_);
        pending_.clear();
        batch_end = queued_count_;
        dropped = dropped_;
        dropped_ = 0;
        reopen = reopen_;
        reopen_ = false;
      }
      std::string outcome;
      Level level = Level::kInfo;
      {
        MutexLock l(io_mu_);
        // The lines before the reopen still go to the old file.
        WriteBatch(batch, dropped);
        if (reopen) level = ReopenLocked(&outcome);
      }
      if (!outcome.empty()) Push(level, Kind::kLine, outcome);
      // Keep the buffer from staying large after a burst.
      if (batch.capacity() > kMaxBytes / 4) std::string().swap(batch);
      batch.clear();
      {
        MutexLock l(mu_);
        written_ = batch_end;
      }
      done_.NotifyAll();
    }
  }

  Level ReopenLocked(std::string* outcome) TV_REQUIRES(io_mu_) {
    if (path_.empty()) return Level::kInfo;
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      *outcome = fmt::format("Cannot reopen the log file {}: {}; writing on to the old one", Quote(path_),
                             Error::FromErrno("open", errno));
      return Level::kError;
    }
    if (file_ >= 0) ::close(file_);
    file_ = fd;
    *outcome = fmt::format("Log file {} reopened", Quote(path_));
    return Level::kInfo;
  }

  const std::string& Stamp(int64_t sec) TV_REQUIRES(io_mu_) {
    if (sec != stamp_sec_) {
      stamp_ = LogTimestamp(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(sec)));
      stamp_sec_ = sec;
    }
    return stamp_;
  }

  // render appends one line: stamped with its level tag, or in the
  // journal's form, or (a progress line on its console) as it is.
  enum class Form { kStamped, kJournal, kPlain };
  void Render(Form form, Level level, int64_t sec, std::string_view msg, std::string* out)
      TV_REQUIRES(io_mu_) {
    if (form == Form::kJournal) {
      *out += '<';
      *out += Priority(level);
      *out += '>';
    } else if (form == Form::kStamped) {
      out->append(Stamp(sec));
      *out += ' ';
      out->append(Tag(level));
    }
    EscapeControl(msg, out);
    *out += '\n';
  }

  // RunFor: the text of the last run when it goes to `t`, else of a new
  // run to `t`; runs keep the entries' order across the two consoles.
  std::string& RunFor(Target* t) TV_REQUIRES(io_mu_) {
    if (n_runs_ == 0 || runs_[n_runs_ - 1].target != t) {
      if (n_runs_ == runs_.size()) runs_.emplace_back();
      runs_[n_runs_].target = t;
      runs_[n_runs_].text.clear();
      n_runs_++;
    }
    return runs_[n_runs_ - 1].text;
  }

  void Entry(Level level, Kind kind, int64_t sec, std::string_view msg) TV_REQUIRES(io_mu_) {
    if (file_ >= 0) Render(Form::kStamped, kind == Kind::kProgress ? Level::kInfo : level, sec, msg, &file_out_);
    if (kind == Kind::kProgress) {
      Render(Form::kPlain, level, sec, msg, &RunFor(&progress_));
    } else {
      Render(journal_ ? Form::kJournal : Form::kStamped, level, sec, msg, &RunFor(&console_));
    }
  }

  void WriteBatch(std::string_view batch, uint64_t dropped) TV_REQUIRES(io_mu_) {
    file_out_.clear();
    n_runs_ = 0;
    while (batch.size() >= sizeof(Header)) {
      Header h;
      std::memcpy(&h, batch.data(), sizeof h);
      batch.remove_prefix(sizeof h);
      Entry(h.level, h.kind, h.sec, batch.substr(0, h.len));
      batch.remove_prefix(h.len);
    }
    if (dropped > 0) {
      Entry(Level::kWarn, Kind::kLine, NowSec(),
            fmt::format("{} log lines dropped: the log could not keep up", dropped));
    }
    // The file first: a console that takes nothing never holds it up.
    if (file_ >= 0 && !file_out_.empty()) (void)WriteAll(file_, file_out_);
    for (size_t i = 0; i < n_runs_; i++) WriteGuarded(*runs_[i].target, runs_[i].text);
  }

  // WriteGuarded writes whole lines to a console while it takes them. A
  // pipe, socket or terminal is written in pieces of at most PIPE_BUF after
  // poll reported room, which such a write then never waits for; what it
  // does not take in time is skipped and counted.
  void WriteGuarded(Target& t, std::string_view text) TV_REQUIRES(io_mu_) {
    if (text.empty() || t.fd < 0) return;
    struct stat st;
    if (::fstat(t.fd, &st) == 0 && S_ISREG(st.st_mode)) {
      (void)WriteAll(t.fd, text);
      return;
    }
    while (!text.empty()) {
      pollfd p{t.fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, t.blocked ? 0 : kBlockedWaitMs);
      } while (r < 0 && errno == EINTR);
      if (r <= 0 || (p.revents & POLLOUT) == 0) {
        t.blocked = true;
        t.skipped += CountLines(text);
        return;
      }
      t.blocked = false;
      if (t.skipped > 0) {
        std::string note;
        Render(journal_ && &t == &console_ ? Form::kJournal : Form::kStamped, Level::kWarn, NowSec(),
               fmt::format("{} log lines were not written here: this output took no bytes", t.skipped), &note);
        t.skipped = 0;
        if (note.size() <= PIPE_BUF) (void)WriteAll(t.fd, note);
        continue;  // look for room again before the lines
      }
      size_t n = text.size();
      if (n > PIPE_BUF) {
        // Whole lines only; a single longer line goes as it is.
        const size_t nl = text.rfind('\n', PIPE_BUF - 1);
        n = nl == std::string_view::npos ? text.find('\n') + 1 : nl + 1;
      }
      if (!WriteAll(t.fd, text.substr(0, n))) return;  // closed or broken: nothing more to do
      text.remove_prefix(n);
    }
  }

  // Queue state. Leaf lock; never held while writing.
  Mutex mu_;
  CondVar cv_;    // work for a sleeping writer
  CondVar done_;  // written_ advanced
  std::string pending_ TV_GUARDED_BY(mu_);
  uint64_t dropped_ TV_GUARDED_BY(mu_) = 0;
  uint64_t dropped_total_ TV_GUARDED_BY(mu_) = 0;
  uint64_t queued_count_ TV_GUARDED_BY(mu_) = 0;  // entries accepted
  uint64_t written_ TV_GUARDED_BY(mu_) = 0;       // of them, written
  bool sleeping_ TV_GUARDED_BY(mu_) = false;
  bool reopen_ TV_GUARDED_BY(mu_) = false;

  // Targets and the rendering buffers: held by whoever writes (the writer,
  // or a caller in direct mode) and by the set-up calls. Leaf lock, never
  // taken together with mu_.
  Mutex io_mu_;
  Target console_ TV_GUARDED_BY(io_mu_){STDERR_FILENO};
  Target progress_ TV_GUARDED_BY(io_mu_){STDOUT_FILENO};
  int file_ TV_GUARDED_BY(io_mu_) = -1;
  std::string path_ TV_GUARDED_BY(io_mu_);
  bool journal_ TV_GUARDED_BY(io_mu_) = false;
  int64_t stamp_sec_ TV_GUARDED_BY(io_mu_) = -1;
  std::string stamp_ TV_GUARDED_BY(io_mu_);
  std::string file_out_ TV_GUARDED_BY(io_mu_);
  struct Run {
    Target* target = nullptr;
    std::string text;
  };
  std::vector<Run> runs_ TV_GUARDED_BY(io_mu_);  // reused; the first n_runs_ are this batch's
  size_t n_runs_ TV_GUARDED_BY(io_mu_) = 0;

  Mutex start_mu_;
  bool started_ TV_GUARDED_BY(start_mu_) = false;
  // Release/acquire: a caller that sees queued mode also sees the writer
  // thread started.
  std::atomic<bool> queued_{false};
};

}  // namespace

void SetThreshold(Level level) { g_threshold.store(static_cast<uint8_t>(level), std::memory_order_relaxed); }
Level Threshold() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

void Write(Level level, std::string_view message) { Sink::Get().Push(level, Kind::kLine, message); }

void WriteLines(Level level, std::string_view lines) {
  if (!Enabled(level)) return;
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    Sink::Get().Push(level, Kind::kLine, lines.substr(0, nl));
    if (nl == std::string_view::npos) break;
    lines.remove_prefix(nl + 1);
  }
}

void Progress(std::string_view line) { Sink::Get().Push(Level::kInfo, Kind::kProgress, line); }

void SetConsoleFd(int fd) { Sink::Get().SetConsole(fd); }
void SetProgressFd(int fd) { Sink::Get().SetProgress(fd); }
Error OpenFile(const std::string& path) { return Sink::Get().OpenFile(path); }
void ReopenFile() { Sink::Get().Reopen(); }
void SetJournal(bool on) { Sink::Get().SetJournal(on); }

bool StderrIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(v, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void StartWriter() { Sink::Get().Start(); }
void Flush(std::chrono::steady_clock::time_point deadline) { Sink::Get().Flush(deadline); }
uint64_t Dropped() { return Sink::Get().DroppedTotal(); }

void EscapeControl(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Beside the ASCII controls, the characters some viewers and terminals
    // also take as a line end or a control: the C1 controls (U+0080-U+009F,
    // NEL among them) and the line and paragraph separators U+2028/U+2029.
    if (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {
      out->append(text.substr(start, i - start));
      *out += "\\u00";
      *out += kHex[byte(i + 1) >> 4];
      *out += kHex[byte(i + 1) & 15];
      start = i + 2;
      i += 1;
      continue;
    }
    if (c == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) {
      out->append(text.substr(start, i - start));
      *out += byte(i + 2) == 0xa8 ? "\\u2028" : "\\u2029";
      start = i + 3;
      i += 2;
      continue;
    }
    if (c >= 0x20 && c != 0x7f) continue;
    out->append(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        *out += "\\x";
        *out += kHex[c >> 4];
        *out += kHex[c & 15];
    }
  }
  out->append(text.substr(start));
}

}  // namespace tervane::log
