#include "lib/headless_host.h"

#include <array>
#include <istream>
#include <ostream>

#include "lib/request_message.h"
#include "platform/url_opener.h"

namespace kestrune::lib {
namespace {

enum class LineRead { Line, TooLong, End };

// Reads one line, without its end, into `line`. A line longer than `limit`
// bytes is read to its end but not kept: only a bounded chunk of it is ever
// in memory.
LineRead read_line(std::istream& in, std::string& line, std::size_t limit) {
  line.clear();
  bool too_long = false;
  bool extracted = false;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    in.getline(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto count = static_cast<std::size_t>(in.gcount());
    extracted = extracted || count > 0;
    const bool ended_at_eof = in.eof();
    const bool chunk_full = !ended_at_eof && in.fail();
    // gcount includes the line end when one was taken.
    const std::size_t stored = (ended_at_eof || chunk_full) ? count : count - 1;
    if (!too_long && line.size() + stored > limit) {
      too_long = true;
      std::string().swap(line);
    }
    if (!too_long) line.append(chunk.data(), stored);
    if (chunk_full) {
      in.clear();
      continue;
    }
    if (ended_at_eof && !extracted) return LineRead::End;
    return too_long ? LineRead::TooLong : LineRead::Line;
  }
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

HeadlessHost::HeadlessHost(std::istream& in, std::ostream& out, std::ostream& err)
    : in_(in), out_(out), err_(err), writer_([this] { writer_loop(); }) {}

HeadlessHost::~HeadlessHost() {
  queue().close();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void HeadlessHost::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_one();  // only the writer waits for deliveries
}

// The one thread that writes to the output: every answer and event is
// delivered here, in queue order.
void HeadlessHost::writer_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return woken_ || stopping_; });
    const bool last_round = stopping_;
    woken_ = false;
    lock.unlock();
    queue().drain();
    lock.lock();
    // The end of the input waits for the last answer, not for each event: a
    // download's progress events would otherwise wake it for nothing.
    if (outstanding_ == 0) settled_.notify_all();
    if (last_round && !woken_) return;
  }
}

void HeadlessHost::write_line(const std::string& line) {
  out_ << line << '\n';
  out_.flush();
}

void HeadlessHost::deliver_event(std::string_view event, const std::string& payload_json) {
  write_line(host::event_json(event, payload_json));
}

std::expected<void, std::string> HeadlessHost::open_url(const std::string& url) {
  return platform::open_with_default_handler(url);
}

int HeadlessHost::run_event_loop(const std::function<std::expected<void, std::string>()>& on_ready,
                                 const std::function<bool(host::Call)>& dispatch) {
  if (auto ready = on_ready(); !ready) {
    err_ << "Failed to setup app: error encountered during setup hook: " << ready.error() << '\n';
    err_.flush();
    return 101;
  }
  // Each call's answer becomes one line carrying the request's id.
  const auto responder_for = [this](const nlohmann::json& id) {
    {
      std::lock_guard lock(mutex_);
      ++outstanding_;
    }
    return queued_responder([this, id](host::Answer answer) {
      write_line(host::answer_json(answer, &id));
      std::lock_guard lock(mutex_);
      --outstanding_;
    });
  };
  const host::RequestHandlers handlers{
      dispatch, [](std::string /*title*/, host::Responder respond) {
        respond(host::Answer{false, {}, "the headless driver shows no folder dialog"});
      }};

  std::string text;
  for (;;) {
    const LineRead read = read_line(in_, text, host::kMaxRequestBytes);
    if (read == LineRead::End) break;
    if (read == LineRead::TooLong) {
      responder_for(nullptr)(host::Answer{false, {}, std::string(host::kRequestTooLong)});
      continue;
    }
    if (blank(text)) continue;
    host::handle_request(text, responder_for, handlers);
  }
  std::string().swap(text);
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [&] { return outstanding_ == 0 && queue().idle(); });
  return 0;
}

}  // namespace kestrune::lib
