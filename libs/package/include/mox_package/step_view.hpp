// A profiling step read where it lies: in a profile report or in a package's
// profiling plan (the two schemas lay a step out alike). A StepView is a few words
// that point into a message; each accessor decodes one field when it is called, so
// a reader of millions of steps pays only for the fields it uses.
//
// Views come only from messages whose steps were checked when they were read
// (texts are UTF-8, enumerants known, every pointer in bounds): accessors never
// fail. The message must outlive its views.
#pragma once

#include <mox_package/profile.capnp.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mox_package/profile_step.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mox_package {

namespace detail {

inline std::string_view view_of(capnp::Text::Reader text) { return {text.begin(), text.size()}; }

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
  std::string_view name() const { return detail::view_of(reader_.getName()); }
  std::string_view value() const { return detail::view_of(reader_.getValue()); }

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

class StepView {
 public:
  using Reader = mox_schema::profile::ProfileStep::Reader;
  StepView() = default;
  explicit StepView(Reader reader) : reader_(reader) {}

  std::uint32_t local_index() const { return reader_.getLocalIndex(); }
  std::uint32_t phase() const { return reader_.getPhase(); }
  std::uint32_t epoch() const { return reader_.getEpoch(); }
  std::string_view operation() const { return detail::view_of(reader_.getOperation()); }
  ProfileStepKind kind() const { return static_cast<ProfileStepKind>(reader_.getKind()); }
  std::string_view kernel() const { return detail::view_of(reader_.getKernel()); }
  MetadataList metadata() const { return MetadataList(reader_.getMetadata()); }
  ActivityList exchange_activities() const { return ActivityList(reader_.getExchangeActivities()); }
  std::uint32_t exchange_event_cycles() const { return reader_.getExchangeEventCycles(); }

  // The step as an owned model value.
  ProfileStep to_step() const;
  // Appends every field as bytes (texts prefixed by their length): two steps append
  // the same bytes exactly when they are equal, so the bytes key a table of steps.
  void append_key(std::string& out) const;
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
  StepList(std::shared_ptr<const void> owner, Steps steps)
      : owner_(std::move(owner)), steps_(steps) {}
  // Writes `steps` into a message of their own; they must hold known enumerants.
  StepList(const std::vector<ProfileStep>& steps);  // NOLINT: implicit, as for a vector
  StepList(std::initializer_list<ProfileStep> steps) : StepList(std::vector<ProfileStep>(steps)) {}

  std::size_t size() const { return steps_.size(); }
  bool empty() const { return size() == 0; }
  StepView operator[](std::size_t index) const {
    return StepView(steps_[static_cast<unsigned>(index)]);
  }
  detail::ListView<Steps, StepView> steps() const {
    return detail::ListView<Steps, StepView>(steps_);
  }
  auto begin() const { return steps().begin(); }
  auto end() const { return steps().end(); }
  std::vector<ProfileStep> to_steps() const;

  friend bool operator==(const StepList& a, const StepList& b) {
    return a.to_steps() == b.to_steps();
  }

 private:
  std::shared_ptr<const void> owner_;  // keeps the message alive
  Steps steps_;
};

}  // namespace mox_package
