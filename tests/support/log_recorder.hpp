// Records the log events emitted while it lives, every level, instead of printing
// them; field values as their text.
#pragma once

#include <memory>
#include <mox_base/log.hpp>
#include <mox_base/log_filter.hpp>
#include <string>
#include <utility>
#include <vector>

namespace mox_test {

// One event with its texts copied, so it stays valid after the logging call returns.
struct Recorded {
  std::string target;
  mox_log::Level level = mox_log::Level::Info;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class LogRecorder {
 public:
  LogRecorder() {
    // The sink keeps a reference to events_, which stays good because the recorder cannot be
    // copied or moved.
    mox_log::install(
        std::make_unique<Sink>(events_),
        std::make_shared<const mox_log::Filter>(mox_log::Filter::at_level(mox_log::Level::Trace)));
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;
  // The destructor body runs before the members are destroyed, so events_ still exists while the
  // sink is uninstalled.
  ~LogRecorder() { mox_log::uninstall(); }

  const std::vector<Recorded>& events() const { return events_; }
  // The messages at `at_least` and above in order, for comparing sequences.
  std::vector<std::string> messages(mox_log::Level at_least = mox_log::Level::Trace) const {
    std::vector<std::string> out;
    for (const auto& event : events_) {
      // Relies on the levels being ordered from Trace upward.
      if (event.level >= at_least) out.push_back(event.message);
    }
    return out;
  }
  // The first event with this message, or null.
  const Recorded* find(std::string_view message) const {
    // The result points into events_, so recording another event can invalidate it; copy what is
    // needed before logging more.
    for (const auto& event : events_) {
      if (event.message == message) return &event;
    }
    return nullptr;
  }

 private:
  class Sink final : public mox_log::Sink {
   public:
    explicit Sink(std::vector<Recorded>& events) : events_(events) {}
    void write(std::string_view target, mox_log::Level level, std::string_view message,
               mox_log::Fields fields) override {
      Recorded event{std::string(target), level, std::string(message), {}};
      for (const auto& field : fields) {
        event.fields.emplace_back(
            field.name,
            std::visit(
                [](const auto& v) {
                  // std::visit needs the same return type for every alternative, here std::string.
                  // std::to_string takes numbers, so strings are returned as they are, and if
                  // constexpr keeps that call from being compiled for them.
                  if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                    return v;
                  } else {
                    return std::to_string(v);
                  }
                },
                field.value));
      }
      events_.push_back(std::move(event));
    }

   private:
    std::vector<Recorded>& events_;
  };

  std::vector<Recorded> events_;
};

}  // namespace mox_test
