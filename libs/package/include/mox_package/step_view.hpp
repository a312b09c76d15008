// A profiling step read where it lies: in a profile report or in a package's
// profiling plan (the two schemas lay a step out alike). A StepView is a few words
// that point into a message; each accessor decodes one field when it is called, so
// a reader of millions of steps pays only for the fields it uses.
//
// Views come only from messages whose steps were checked when they were read
// (texts are UTF-8, enumerants known, every pointer in bounds): accessors never
// fail. The message must outlive its views.
#pragma once

#include <capnp/any.h>
#include <mox_package/profile.capnp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mox_package/profile_step.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox_package {

namespace detail {

inline std::string_view view_of(capnp::Text::Reader text) { return {text.begin(), text.size()}; }

// The text of pointer `index` of a struct, read from the pointer's word when it is a
// near pointer to a text (as writers lay texts out), through the reader otherwise
// (far pointers, null pointers, pointers the struct lacks). Steps are read from
// checked messages only, so a near text pointer lies within its segment and its
// text ends in NUL: the word alone is enough, at a fraction of the getter's cost.
template <typename Reader, typename Getter>
std::string_view text_field(Reader reader, unsigned index, Getter getter) {
  const capnp::AnyStruct::Reader any(reader);
  const auto data = any.getDataSection();
  if (data.size() % sizeof(std::uint64_t) == 0 && index < any.getPointerSection().size()) {
    const auto* pointer = reinterpret_cast<const std::uint64_t*>(data.begin()) +
                          data.size() / sizeof(std::uint64_t) + index;
    const std::uint64_t word = *pointer;
    if ((word & 0x700000003) == 0x200000001 && (word >> 35) != 0) {
      const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
      return {reinterpret_cast<const char*>(pointer + 1 + offset),
              static_cast<std::size_t>(word >> 35) - 1};
    }
  }
  return view_of(getter(reader));
}

// An index-based random-access range over a Cap'n Proto list, handing out
// `Element`s made from the list's elements.
template <typename List, typename Element>
class ListView {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Element;

    iterator() = default;
    iterator(List list, unsigned index) : list_(list), index_(index) {}
    Element operator*() const { return Element(list_[index_]); }
    Element operator[](difference_type n) const {
      return Element(list_[static_cast<unsigned>(index_ + n)]);
    }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++index_;
      return old;
    }
    iterator& operator--() {
      --index_;
      return *this;
    }
    iterator& operator+=(difference_type n) {
      index_ = static_cast<unsigned>(index_ + n);
      return *this;
    }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.index_ <=> b.index_; }

   private:
    List list_;
    unsigned index_ = 0;
  };

  ListView() = default;
  explicit ListView(List list) : list_(list) {}

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.size() == 0; }
  Element operator[](std::size_t index) const {
    return Element(list_[static_cast<unsigned>(index)]);
  }
  Element front() const { return (*this)[0]; }
  Element back() const { return (*this)[size() - 1]; }
  iterator begin() const { return iterator(list_, 0); }
  iterator end() const { return iterator(list_, list_.size()); }

 private:
  List list_;
};

}  // namespace detail

class MetadataView {
 public:
  using Reader = mox_schema::profile::MetadataEntry::Reader;
  MetadataView() = default;
  explicit MetadataView(Reader reader) : reader_(reader) {}
  std::string_view name() const {
    return detail::text_field(reader_, 0, [](Reader r) { return r.getName(); });
  }
  std::string_view value() const {
    return detail::text_field(reader_, 1, [](Reader r) { return r.getValue(); });
  }

 private:
  Reader reader_;
};

class ActivityView {
 public:
  using Reader = mox_schema::profile::ExchangeActivity::Reader;
  ActivityView() = default;
  explicit ActivityView(Reader reader) : reader_(reader) {}
  ProfileExchangeActivityKind kind() const {
    return static_cast<ProfileExchangeActivityKind>(reader_.getKind());
  }
  std::uint32_t start_cycle() const { return reader_.getStartCycle(); }
  std::uint32_t end_cycle() const { return reader_.getEndCycle(); }
  ProfileExchangeActivity to_activity() const { return {kind(), start_cycle(), end_cycle()}; }

 private:
  Reader reader_;
};

using MetadataList =
    detail::ListView<capnp::List<mox_schema::profile::MetadataEntry>::Reader, MetadataView>;
using ActivityList =
    detail::ListView<capnp::List<mox_schema::profile::ExchangeActivity>::Reader, ActivityView>;

// Where a step and the objects it points to lie, when they lie as the writer lays
// them out: its operation, kernel, metadata list, each entry's name and value, and
// its activity list one after another in one block of words, behind near pointers,
// with the writer's struct sizes. The struct itself is just before the block in a
// report, and in a list of structs elsewhere in a plan.
struct StepWords {
  const std::uint64_t* first = nullptr;  // the struct: 3 data words, 4 pointers
  const std::uint64_t* block = nullptr;  // null: the step does not lie so
  std::size_t words = 0;                 // of the block
  std::size_t entries = 0;               // where the metadata entries begin in the block
  std::uint32_t entry_count = 0;
  std::size_t activities = 0;  // where the activities begin in the block
  std::uint32_t activity_count = 0;

  // The fields, read straight from the words (only when `block` is not null).
  std::uint32_t phase() const { return static_cast<std::uint32_t>(first[0] >> 32); }
  std::uint32_t epoch() const { return static_cast<std::uint32_t>(first[1]); }
  ProfileStepKind kind() const {
    return static_cast<ProfileStepKind>(static_cast<std::uint16_t>(first[1] >> 32));
  }
  std::uint32_t exchange_event_cycles() const { return static_cast<std::uint32_t>(first[2]); }
  std::string_view operation() const { return text(first + 3); }
  std::string_view kernel() const { return text(first + 4); }
  std::string_view name(std::size_t entry) const { return text(block + entries + 2 * entry); }
  std::string_view value(std::size_t entry) const { return text(block + entries + 2 * entry + 1); }
  // Field 0, 1 or 2 of an activity: its kind, start cycle or end cycle.
  std::uint32_t activity_field(std::size_t activity, unsigned field) const {
    const std::uint64_t* at = block + activities + 2 * activity;
    switch (field) {
      case 0:
        return static_cast<std::uint16_t>(at[0]);
      case 1:
        return static_cast<std::uint32_t>(at[0] >> 32);
      default:
        return static_cast<std::uint32_t>(at[1]);
    }
  }
  // The operation, kernel and metadata as they lie (texts, entries and their
  // pointers). Two steps whose bytes and name_sizes() are equal have equal texts
  // there; the sizes say where texts end that hold NUL bytes of their own.
  std::string_view names() const {
    return {reinterpret_cast<const char*>(block), (activities - 1) * sizeof(std::uint64_t)};
  }
  // The operation's size, and the kernel's above it.
  std::uint64_t name_sizes() const { return (first[3] >> 35) | (first[4] >> 35 << 32); }

 private:
  // The text a near pointer refers to, without its NUL.
  static std::string_view text(const std::uint64_t* pointer) {
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(*pointer)) >> 2;
    return {reinterpret_cast<const char*>(pointer + 1 + offset),
            static_cast<std::size_t>(*pointer >> 35) - 1};
  }
};

class StepView {
 public:
  using Reader = mox_schema::profile::ProfileStep::Reader;
  StepView() = default;
  explicit StepView(Reader reader) : reader_(reader) {}

  std::uint32_t local_index() const { return reader_.getLocalIndex(); }
  std::uint32_t phase() const { return reader_.getPhase(); }
  std::uint32_t epoch() const { return reader_.getEpoch(); }
  std::string_view operation() const {
    return detail::text_field(reader_, 0, [](Reader r) { return r.getOperation(); });
  }
  ProfileStepKind kind() const { return static_cast<ProfileStepKind>(reader_.getKind()); }
  std::string_view kernel() const {
    return detail::text_field(reader_, 1, [](Reader r) { return r.getKernel(); });
  }
  MetadataList metadata() const { return MetadataList(reader_.getMetadata()); }
  ActivityList exchange_activities() const { return ActivityList(reader_.getExchangeActivities()); }
  std::uint32_t exchange_event_cycles() const { return reader_.getExchangeEventCycles(); }

  // The step as an owned model value.
  ProfileStep to_step() const;
  // Where the step's words lie, when they lie as the writer lays them out.
  StepWords words() const;
  // The fields as they lie in the message, for copying a step as a whole.
  Reader reader() const { return reader_; }

  friend bool operator==(const StepView& a, const StepView& b) {
    return a.to_step() == b.to_step();
  }
  friend bool operator==(const StepView& a, const ProfileStep& b) { return a.to_step() == b; }

 private:
  Reader reader_;
};

// The steps of one tile's profiling plan, a view over the package message that
// shares ownership of it. Steps made in memory (tests, tools) are first written
// into a message of their own, so every plan is read the same way.
class StepList {
 public:
  using Steps = capnp::List<mox_schema::profile::ProfileStep>::Reader;

  StepList() = default;
  // `laid_out`: the read found every step lying as the writer lays it out;
  // `indexed_in_order`: what the read found of the local indices, when it read them.
  StepList(std::shared_ptr<const void> owner, Steps steps, bool laid_out = false,
           std::optional<bool> indexed_in_order = std::nullopt)
      : owner_(std::move(owner)),
        steps_(steps),
        size_(steps.size()),
        laid_out_(laid_out),
        indexed_in_order_(indexed_in_order) {}
  // A list of `size` steps that `find` finds in its message when one is first asked
  // for (by any copy, on any thread): a read need not touch the list to make it.
  StepList(std::function<Steps()> find, std::size_t size, bool laid_out,
           std::optional<bool> indexed_in_order);
  // Writes `steps` into a message of their own; they must hold known enumerants.
  StepList(const std::vector<ProfileStep>& steps);  // NOLINT: implicit, as for a vector
  StepList(std::initializer_list<ProfileStep> steps) : StepList(std::vector<ProfileStep>(steps)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size() == 0; }
  StepView operator[](std::size_t index) const {
    return StepView(list()[static_cast<unsigned>(index)]);
  }
  detail::ListView<Steps, StepView> steps() const {
    return detail::ListView<Steps, StepView>(list());
  }
  auto begin() const { return steps().begin(); }
  auto end() const { return steps().end(); }
  std::vector<ProfileStep> to_steps() const;
  // Where `step`, one of this list's, lies, as step.words() finds it; read from its
  // pointers alone when the read found the whole list laid out.
  StepWords words_of(StepView step) const;
  // Whether each step's local index is its position in the list.
  bool indexed_in_order() const;

  friend bool operator==(const StepList& a, const StepList& b) {
    return a.to_steps() == b.to_steps();
  }

 private:
  struct Deferred {
    std::function<Steps()> find;
    std::once_flag found;
    Steps steps;
  };
  const Steps& list() const {
    if (deferred_ != nullptr) {
      std::call_once(deferred_->found, [this] { deferred_->steps = deferred_->find(); });
      return deferred_->steps;
    }
    return steps_;
  }

  std::shared_ptr<const void> owner_;  // keeps the message alive
  Steps steps_;
  std::shared_ptr<Deferred> deferred_;
  std::size_t size_ = 0;
  bool laid_out_ = false;
  std::optional<bool> indexed_in_order_;
};

}  // namespace mox_package
