// Dispatch of events and spans to the thread's subscriber, the per-thread
// span stack, the writers and the process-wide installation.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "vossik/platform/log.hpp"
#include "log_internal.hpp"

namespace vossik::log {
namespace {

// Stays null until install_global_subscriber() succeeds and is stored once after that, so readers
// need only an atomic load and no lock.
std::atomic<Subscriber*> g_global{nullptr};
// Held across the check and the store in install_global_subscriber(), so two threads installing at
// once cannot both find the slot empty. Logging calls do not take it.
std::mutex g_install_mu;
// Owns the installed subscriber for the life of the process (never freed:
// threads may log until exit).
std::shared_ptr<Subscriber>* g_global_owner = nullptr;
// Set by ScopedSubscriber for this thread only. A raw pointer is enough because the
// ScopedSubscriber object holds the shared_ptr while the pointer is in place.
thread_local Subscriber* t_scoped = nullptr;
// Spans the thread has entered, innermost last.
thread_local std::vector<std::shared_ptr<detail::SpanData>> t_entered;

// The scoped subscriber wins over the global one. The acquire load pairs with the release store at
// installation, so a thread that sees the pointer also sees the fully built subscriber behind it.
// Null means nobody listens, and each caller has to handle that.
Subscriber* current_subscriber() {
  Subscriber* s = t_scoped;
  return s != nullptr ? s : g_global.load(std::memory_order_acquire);
}

// One lock for both StderrWriter and write_stderr(), so a diagnostic cannot land in the middle of
// a log line. It is a function-local static, so it is initialised on first use whatever the order
// of static initialisation.
std::mutex& stderr_mutex() {
  static std::mutex mu;
  return mu;
}

// Writes all of `bytes` to fd 2. A closed standard error counts as success.
Status write_fd2_locked(std::string_view bytes) {
  // The caller holds stderr_mutex(). A short write only drops the part already written: if 60 of
  // 100 bytes go out, the next round sends the other 40, still under the same lock.
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return ok_status();
      return Error::from_errno("writing to standard error", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

class StderrWriter final : public LogWriter {
 public:
  Status write_line(std::string_view line) override {
    std::lock_guard lock(stderr_mutex());
    return write_fd2_locked(line);
  }
};

// The most verbose level that the thread's entered spans open up through
// the filter's span directives.
LevelFilter entered_dynamic_level() {
  // Off is the answer when no span is entered or none matched a span directive. All entered spans
  // count, not just the innermost, so an outer span keeps its level open for events in spans
  // nested within it.
  LevelFilter best = LevelFilter::Off;
  for (const auto& s : t_entered) {
    LevelFilter l = s->dynamic();
    if (static_cast<std::uint8_t>(l) > static_cast<std::uint8_t>(best)) best = l;
  }
  return best;
}

// Pairs each field name with the plain text of its value for matching against the filter. The
// texts live in the caller's `plains`, which must stay alive and unchanged while the views are in
// use. They are all rendered before the first view is made, so no later push_back can move them.
std::vector<FieldView> field_views(const std::vector<Field>& fields, std::vector<std::string>& plains) {
  plains.clear();
  plains.reserve(fields.size());
  for (const auto& f : fields) plains.push_back(f.value.plain());
  std::vector<FieldView> views;
  views.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) views.push_back(FieldView{fields[i].name, plains[i]});
  return views;
}

std::vector<std::string_view> field_names(const std::vector<Field>& fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Values and spans

Field field(std::string_view name, const Error& e) {
  // The head of the error chain becomes the value and the remaining entries its sources. The chain
  // must hold at least one entry, because begin() + 1 and front() both rely on it.
  const auto& chain = e.chain();
  std::vector<std::string> sources(chain.begin() + 1, chain.end());
  return {std::string(name), Value::error(chain.front(), std::move(sources))};
}

// Does nothing on an empty span. A field whose name is already present keeps its position and
// takes the new value; otherwise the field goes to the end. The lock covers both the fields and
// the level derived from them.
void Span::record(Field f) const {
  if (!data_) return;
  std::lock_guard lock(data_->mu);
  bool replaced = false;
  for (auto& existing : data_->fields) {
    if (existing.name == f.name) {
      existing.value = std::move(f.value);
      replaced = true;
      break;
    }
  }
  if (!replaced) data_->fields.push_back(std::move(f));
  // A new value can make a span directive match or stop matching. With `[conn{id=7}]=debug`,
  // recording id=7 on an entered span `conn` opens debug events from then on, and recording id=8
  // later closes them again. The filter used is the one stored when the span was created.
  if (data_->filter && data_->filter->has_dynamic()) {
    std::vector<std::string> plains;
    data_->dynamic_level =
        data_->filter->span_match_level(data_->target, data_->name, field_views(data_->fields, plains));
  }
}

SpanGuard Span::enter() const {
  if (!data_) return SpanGuard();
  return SpanGuard(data_);
}

// Puts the span on the calling thread's stack. The guard has to be destroyed on that same thread,
// since the destructor searches the stack of the thread it runs on.
SpanGuard::SpanGuard(std::shared_ptr<detail::SpanData> data) : data_(std::move(data)) {
  if (data_) t_entered.push_back(data_);
}

SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
  if (this != &other) {
    // The old span moves into a local that is destroyed at the end of this block, which takes it
    // off the stack. The entry of the incoming span is already on the stack and simply changes its
    // guard, so nothing is pushed here.
    SpanGuard old(std::move(*this));
    data_ = std::move(other.data_);
  }
  return *this;
}

SpanGuard::~SpanGuard() {
  // A guard that was moved from has no data and must not remove the entry that now belongs to
  // another guard.
  if (!data_) return;
  // Leaving out of order removes the latest entry of this span.
  for (auto it = t_entered.rbegin(); it != t_entered.rend(); ++it) {
    if (*it == data_) {
      // next(it).base() is the forward iterator to the element `it` refers to, which erase()
      // needs. With the stack A, B, A, a guard for A removes the third entry and leaves A, B.
      t_entered.erase(std::next(it).base());
      break;
    }
  }
}

Span current_span() {
  if (t_entered.empty()) return Span();
  return Span(t_entered.back());
}

// Without a subscriber the result is an empty Span, on which record() and enter() do nothing, so
// callers need no check of their own.
Span make_span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields,
               const Span* parent) {
  Subscriber* s = current_subscriber();
  if (s == nullptr) return Span();
  return s->new_span(level, target, name, std::move(fields), parent);
}

// ---------------------------------------------------------------------------
// Events

bool enabled(Level level, std::string_view target) {
  // A cheap test to make before building a message. False is final, but true is not a promise: a
  // directive that asks for fields can still reject the event in Subscriber::event().
  Subscriber* s = current_subscriber();
  return s != nullptr && s->enabled_quick(level, target);
}

// Compares only with the filter's overall maximum. False is final because new_span() makes the
// same test first; true leaves the decision to new_span(), which also sees the name and the
// fields.
bool span_may_be_enabled(Level level, std::string_view target) {
  Subscriber* s = current_subscriber();
  (void)target;
  return s != nullptr && passes(level, s->filter().max_level());
}

void emit(Level level, std::string_view target, std::string_view name, std::string message,
          std::vector<Field> fields, const Span* parent) {
  Subscriber* s = current_subscriber();
  if (s == nullptr) return;
  s->event(level, target, name, std::move(message), std::move(fields), parent);
}

// Forwards a record from another logging interface, with its origin as the target. The level is
// tested before the field list is built, so a rejected record costs little. The `log.` prefix
// matters: the text layout leaves such fields out, while the JSON layout keeps them. No parent is
// passed, so the record belongs to the thread's current span.
void bridge(Level level, std::string_view origin, std::string_view message, std::string_view module_path,
            std::string_view file, std::optional<std::uint32_t> line) {
  Subscriber* s = current_subscriber();
  if (s == nullptr || !passes(level, s->filter().max_level())) return;
  std::vector<Field> fields;
  fields.push_back(field("log.target", origin));
  if (!module_path.empty()) fields.push_back(field("log.module_path", module_path));
  if (!file.empty()) fields.push_back(field("log.file", file));
  if (line) fields.push_back(field("log.line", *line));
  s->event(level, origin, "log record", std::string(message), std::move(fields), nullptr);
}

LevelFilter max_level() {
  Subscriber* s = current_subscriber();
  return s == nullptr ? LevelFilter::Off : s->filter().max_level();
}

// ---------------------------------------------------------------------------
// Writers

std::shared_ptr<LogWriter> stderr_writer() {
  static std::shared_ptr<LogWriter> w = std::make_shared<StderrWriter>();
  return w;
}

void write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_mutex());
  (void)write_fd2_locked(text);
}

// Appends the line as it comes and adds no newline, because the renderers already end their lines
// with one.
Status StringWriter::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  buf_.append(line);
  return ok_status();
}

std::string StringWriter::contents() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

// ---------------------------------------------------------------------------
// Subscriber

Subscriber::Subscriber(LogFilter filter, Clock clock)
    : filter_(std::make_shared<const LogFilter>(std::move(filter))), clock_(std::move(clock)) {
  // An empty clock would throw when event() calls it, so the system clock takes its place. Passing
  // a clock gives lines with a predictable time stamp.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// Colour is dropped for JSON, where escape sequences would break the syntax. event() walks the
// outputs without a lock, so add them all before other threads can reach this subscriber, as
// init_logging() does.
void Subscriber::add_output(Layout layout, bool ansi, std::shared_ptr<LogWriter> writer) {
  outputs_.push_back(Output{layout, layout == Layout::Text && ansi, std::move(writer)});
}

// Follows the order of event() but without field names: the overall maximum, then the plain
// directives, then the levels opened by entered spans. The span stack is looked at only when the
// filter has span directives.
bool Subscriber::enabled_quick(Level level, std::string_view target) const {
  const LogFilter& f = *filter_;
  if (!passes(level, f.max_level())) return false;
  if (f.may_pass_static(level, target)) return true;
  return f.has_dynamic() && passes(level, entered_dynamic_level());
}

void Subscriber::event(Level level, std::string_view target, std::string_view name, std::string message,
                       std::vector<Field> fields, const Span* parent) {
  const LogFilter& f = *filter_;
  if (!passes(level, f.max_level())) return;
  // No applicable plain directive counts as a rejection. A rejection can still be overturned by an
  // entered span: with `info,[req]=debug` a debug event fails here, yet passes on the next line
  // while a span `req` is entered.
  bool pass = f.static_decision(level, target, field_names(fields)).value_or(false);
  if (!pass && f.has_dynamic()) pass = passes(level, entered_dynamic_level());
  if (!pass || outputs_.empty()) return;

  // An explicit enabled parent replaces the thread's current span as the context of the event. An
  // empty parent is ignored, so the current span is used then.
  std::shared_ptr<detail::SpanData> thread_current = t_entered.empty() ? nullptr : t_entered.back();
  std::shared_ptr<detail::SpanData> innermost = thread_current;
  if (parent != nullptr && parent->is_enabled()) innermost = parent->data();
  std::vector<detail::SpanView> context = detail::span_chain(innermost);

  // Taken once before the loop, so all outputs show the same time for one event.
  std::string timestamp = format_log_timestamp(clock_());
  detail::EventView ev{level, name, message, fields};
  std::optional<std::vector<detail::SpanView>> thread_spans;

  for (const auto& out : outputs_) {
    std::optional<std::string> line;
    if (out.layout == Layout::Text) {
      line = detail::render_text(ev, context, out.ansi, timestamp);
    } else {
      // Only JSON needs the thread's own span stack next to the context. It is built at the first
      // JSON output and kept for later ones, and it reuses the context when no other parent was
      // given.
      if (!thread_spans) {
        thread_spans = innermost == thread_current ? context : detail::span_chain(thread_current);
      }
      line = detail::render_json(ev, context, *thread_spans, timestamp);
    }
    // A value that failed to render spoils the whole line, so a substitute with names only goes to
    // this output and the others still get their turn.
    if (!line) {
      (void)out.writer->write_line(detail::render_failure_line(ev));
      continue;
    }
    Status st = out.writer->write_line(*line);
    // The failure is reported straight to standard error, not as a new event, which would go
    // through the same failing writer again. StderrWriter has released its lock by the time
    // write_line() returns, so taking it here cannot deadlock.
    if (!st.ok()) write_stderr(fmt::format("Unable to write an event to the log output: {}\n\n", st.error().one_line()));
  }
}

// Decides once whether the span exists at all. A rejected span is an empty Span, so fields
// recorded on it later cannot bring it to life, even if they would match a span directive.
Span Subscriber::new_span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields,
                          const Span* parent) {
  const LogFilter& f = *filter_;
  if (!passes(level, f.max_level())) return Span();
  LevelFilter own = LevelFilter::Off;
  if (f.has_dynamic()) {
    std::vector<std::string> plains;
    own = f.span_match_level(target, name, field_views(fields, plains));
  }
  // A span that a span directive names is recorded even when the plain
  // directives reject it: events inside it are what that directive selects.
  bool pass = own != LevelFilter::Off || f.static_decision(level, target, field_names(fields)).value_or(false);
  if (!pass && f.has_dynamic()) pass = passes(level, entered_dynamic_level());
  if (!pass) return Span();

  auto data = std::make_shared<detail::SpanData>();
  data->level = level;
  data->target = std::string(target);
  data->name = std::string(name);
  // The parent is fixed at creation: the explicit one if enabled, else the innermost span the
  // thread has entered. Entering the new span elsewhere later does not change it.
  if (parent != nullptr && parent->is_enabled()) data->parent = parent->data();
  else if (!t_entered.empty()) data->parent = t_entered.back();
  data->fields = std::move(fields);
  data->dynamic_level = own;
  // record() matches again with this filter, whichever subscriber is current by then.
  data->filter = filter_;
  return Span(std::move(data));
}

Status install_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_install_mu);
  if (g_global.load(std::memory_order_acquire) != nullptr)
    return Error("Unable to install global subscriber: a process-wide log subscriber is already installed");
  // The owner is filled before the pointer is published, and the release store makes the finished
  // object visible to threads that load it with acquire.
  g_global_owner = new std::shared_ptr<Subscriber>(std::move(subscriber));
  g_global.store(g_global_owner->get(), std::memory_order_release);
  return ok_status();
}

// Scopes nest: each one remembers the subscriber it displaced and puts it back on destruction.
// They must therefore end in reverse order, on the thread that created them. A null subscriber
// makes the thread fall back to the global one.
ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
    : subscriber_(std::move(subscriber)), previous_(t_scoped) {
  t_scoped = subscriber_.get();
}

ScopedSubscriber::~ScopedSubscriber() { t_scoped = previous_; }

// Call once per process, since a second installation aborts. The output is added before
// installing, so no thread can see a subscriber without one. With `json` set, NO_COLOR is not
// read.
void init_logging(std::string_view filter_text, bool json) {
  LogFilter filter = LogFilter::parse_reporting(filter_text, EmptyFilter::ErrorOnly);
  bool ansi = !json && ansi_from_env();
  auto sub = std::make_shared<Subscriber>(std::move(filter));
  sub->add_output(json ? Layout::Json : Layout::Text, ansi, stderr_writer());
  Status st = install_global_subscriber(std::move(sub));
  if (!st.ok()) {
    write_stderr(fmt::format("fatal internal error: {}\n", st.error().message()));
    std::abort();
  }
}

}  // namespace vossik::log
