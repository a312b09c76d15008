// Structured diagnostic events shared by every library and the front end.
//
// An event has a target (the emitting library's namespace), a level, a message and
// named fields. One process-wide sink writes the events that pass the level filter;
// until a sink is installed nothing is written. Emitting is cheap when filtered out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace mox_log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A field value: text, a signed or unsigned integer, a flag or a real number.
using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, double>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Field(std::string_view n, T v)
      : name(n) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

using Fields = std::initializer_list<Field>;

// Where events go. Implementations write one line per event.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view target, Level level, std::string_view message,
                     Fields fields) = 0;
};

class Filter;

// Installs the process-wide sink and filter; replaces any earlier one.
void install(std::unique_ptr<Sink> sink, std::shared_ptr<const Filter> filter);
// Removes the sink; later events are dropped.
void uninstall();

bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(target, Level::Trace, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(target, Level::Debug, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(target, Level::Info, message, fields);
}

}  // namespace mox_log
