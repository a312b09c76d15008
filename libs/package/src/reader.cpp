// Application::read: framing, header check, conversion to the model, validation.
#include <capnp/any.h>
#include <capnp/serialize.h>
#include <mox_package/application.capnp.h>

#include <algorithm>
#include <mox_base/log.hpp>
#include <mox_base/parallel.hpp>
#include <mox_package/application.hpp>

#include "capnp_convert.hpp"
#include "step_check.hpp"
#include "wire_check.hpp"

namespace mox_package {
namespace {

namespace schema = ::mox_schema::application;
using detail::text;
using detail::u32_list;

constexpr std::string_view kLog = "mox_package";

// Data fields become views into the message storage, which they keep alive.
mox_base::SharedBytes data_view(const mox_base::SharedBytes& storage, capnp::Data::Reader data) {
  // An empty field gives a default SharedBytes, so no offset is computed from a pointer that need
  // not lie in the storage. For other fields the subtraction holds only if the reader reads
  // straight from `storage`: data starting 4096 bytes in with size 100 becomes subview(4096, 100).
  // Passing a storage other than the one under the reader would yield a meaningless offset.
  if (data.size() == 0) return {};
  return storage.subview(static_cast<std::size_t>(data.begin() - storage.data()), data.size());
}

std::vector<TileImage> read_tiles(const mox_base::SharedBytes& storage,
                                  capnp::List<schema::TileImage>::Reader list) {
  std::vector<TileImage> tiles;
  tiles.reserve(list.size());
  for (auto reader : list) {
    TileImage tile;
    tile.physical_tile = reader.getPhysicalTile();
    tile.entry_point = reader.getEntryPoint();
    tile.command_address = reader.getCommandAddress();
    tile.diagnostic_address = reader.getDiagnosticAddress();
    const auto segments = reader.getSegments();
    tile.segments.reserve(segments.size());
    for (auto segment : segments) {
      // The memory size and the length of the data are taken over separately and are not compared
      // here. Of the package fields converted here, segment data is the one that needs `storage`,
      // since it stays a view.
      tile.segments.push_back(Segment{segment.getAddress(), segment.getMemorySize(),
                                      data_view(storage, segment.getData()), segment.getFlags()});
    }
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

std::vector<Binding> read_bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<Binding> bindings;
  bindings.reserve(list.size());
  for (auto reader : list) {
    Binding binding;
    binding.name = text(reader.getName());
    binding.dtype = text(reader.getDtype());
    binding.shape = u32_list(reader.getShape());
    const auto slices = reader.getSlices();
    binding.slices.reserve(slices.size());
    for (auto slice : slices) {
      // The braces fill RegionSlice by position, so the getters must stay in the order of its
      // members; the tile address and the file offset sit next to each other and are easily
      // swapped.
      binding.slices.push_back(RegionSlice{slice.getTile(), slice.getTileAddress(),
                                           slice.getFileOffset(), slice.getSize()});
    }
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader list) {
  std::vector<HostSlice> slices;
  slices.reserve(list.size());
  for (auto slice : list) {
    slices.push_back(
        HostSlice{slice.getPage(), slice.getPageOffset(), slice.getFileOffset(), slice.getSize()});
  }
  return slices;
}

HostExchange read_host_exchange(schema::HostExchange::Reader reader) {
  HostExchange exchange;
  exchange.startup_mark = reader.getStartupMark();
  exchange.command_page = reader.getCommandPage();
  exchange.command_offset = reader.getCommandOffset();
  for (auto page : reader.getPages()) {
    exchange.pages.push_back(HostPage{page.getIndex(), page.getSize()});
  }
  exchange.attach_order = u32_list(reader.getAttachOrder());
  const auto calls = reader.getCalls();
  exchange.calls.reserve(calls.size());
  for (auto call : calls) {
    // Slices keep their message order, and the batch ends are read as plain lists beside them.
    // Nothing here compares the ends with the number of slices.
    HostCall model;
    model.name = text(call.getName());
    model.command = call.getCommand();
    model.phases = call.getPhases();
    model.inputs = read_host_slices(call.getInputs());
    model.outputs = read_host_slices(call.getOutputs());
    model.invocations = call.getInvocations();
    model.input_batch_ends = u32_list(call.getInputBatchEnds());
    model.output_batch_ends = u32_list(call.getOutputBatchEnds());
    exchange.calls.push_back(std::move(model));
  }
  return exchange;
}

// Checks every planned step where it lies (`steps_checked`: already done on the
// message's words); the steps themselves are attached as views once the whole
// package has been read (attach_plan_steps).
std::vector<TileProfilePlan> read_profile_tiles(capnp::List<schema::TileProfilePlan>::Reader list,
                                                bool steps_checked) {
  std::vector<TileProfilePlan> plans;
  plans.reserve(list.size());
  for (auto reader : list) {
    // Plans are pushed in list order because attach_plan_steps later pairs plan i of the model
    // with plan i of the message. Skipping or sorting plans here would attach steps to the wrong
    // tile.
    TileProfilePlan plan;
    plan.physical_tile = reader.getPhysicalTile();
    // The first bad step throws and ends the whole read. With `steps_checked` true the step lists
    // are not visited here at all, which saves a second pass over them.
    if (!steps_checked) {
      for (auto step : reader.getSteps()) detail::check_step(detail::as_report_step(step));
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Whether every planned step passes its checks, tried quickly on the words alone:
// runs of plans of about equal size on threads of their own, each within its share
// of the traversal limit, read from the file the message was mapped from when there
// is one. Any doubt leaves the checks to the reader. `facts` gets what the check
// found of each plan.
bool plans_pass_wire_check(const mox_base::SharedBytes& storage, detail::MessageSource source,
                           std::vector<detail::PlanFacts>& facts) {
  try {
    // The division drops trailing bytes that do not fill a word of 8 bytes. The cast needs
    // word-aligned storage, which decode obtains through detail::aligned before calling this.
    const kj::ArrayPtr<const capnp::word> words(
        reinterpret_cast<const capnp::word*>(storage.data()), storage.size() / sizeof(capnp::word));
    std::uint64_t message_words = 0;
    const auto segments = detail::segments_of(words, &message_words);
    // The limit is derived from the message's own word count, so it has to wait until segments_of
    // has filled `message_words`.
    const std::uint64_t limit = capnp_reader_options(message_words).traversalLimitInWords;
    // A source describes the bytes at its base address. If the storage now starts elsewhere, for
    // example because aligning moved it, the source is dropped and the check works from memory.
    if (source.base != storage.data()) source = detail::MessageSource{};
    const auto plan_weights = detail::plan_weights(segments, limit, source);
    if (!plan_weights) return false;
    const std::vector<std::uint64_t>& weights = *plan_weights;
    // Sized before any thread starts, since the runs share the raw pointer from facts.data() and a
    // later resize would invalidate it.
    facts.assign(weights.size(), detail::PlanFacts{});
    std::uint64_t total = 0;
    for (const auto weight : weights) total += weight;
    // Threads pay from about 64 Ki steps on.
    constexpr std::uint64_t kParallelWords = std::uint64_t{1} << 19;
    // The threshold is 2^19 = 524288 words, which at 64 Ki steps comes to 8 words a step. Below it
    // a single worker is asked for.
    const unsigned workers = total >= kParallelWords ? mox_base::default_workers() : 1U;
    const auto bounds = mox_base::split_by_weight(weights, workers);
    // Fewer than two bounds describe no run of plans. The check is still made, with the empty
    // range 0 to 0 and no place for facts, so its verdict on the rest decides the result.
    if (bounds.size() < 2) return detail::wire_check_plans(segments, limit, 0, 0, source, nullptr);
    // One char per run rather than vector<bool>, whose packed bits would make neighbouring threads
    // write to the same byte.
    std::vector<char> passed(bounds.size() - 1, 0);
    mox_base::run_in_parallel(passed.size(), [&](std::size_t r) {
      std::uint64_t weight = 0;
      for (std::size_t p = bounds[r]; p < bounds[r + 1]; ++p) weight += weights[p];
      // The limit is split in proportion to weight: with limit 1000, run weight 30 and total 120
      // the share is 250. Long double keeps limit times weight from overflowing 64 bits, and the
      // cast rounds down.
      const auto share = static_cast<std::uint64_t>(static_cast<long double>(limit) *
                                                    static_cast<long double>(weight) /
                                                    static_cast<long double>(total));
      passed[r] =
          detail::wire_check_plans(segments, share, bounds[r], bounds[r + 1], source, facts.data());
    });
    if (std::all_of(passed.begin(), passed.end(), [](char ok) { return ok != 0; })) return true;
  } catch (const kj::Exception&) {
    // the reader reports it
  }
  // A failed run may leave facts from other runs that passed. All are reset together, so that
  // attach_plan_steps does not build on a check that failed as a whole.
  facts.assign(facts.size(), detail::PlanFacts{});
  return false;
}

// The message a package's plan steps are read from after the read, with a reader of
// its own: the read checked every step within the traversal limit, so views read
// without one.
struct PlanMessage {
  explicit PlanMessage(const mox_base::SharedBytes& storage)
      : storage(storage),
        reader(kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(storage.data()),
                                               storage.size() / sizeof(capnp::word)),
               unlimited()) {}

  static capnp::ReaderOptions unlimited() {
    capnp::ReaderOptions options = capnp_reader_options(0);
    // Cap'n Proto charges the traversal limit again whenever the same data is read again, so
    // repeated visits to the steps would use up a finite limit. The other options stay as
    // capnp_reader_options sets them.
    options.traversalLimitInWords = UINT64_MAX;
    return options;
  }

  // Declared before `reader`, which points into these bytes, so it is built first and destroyed
  // last.
  mox_base::SharedBytes storage;
  capnp::FlatArrayMessageReader reader;
};

// Plans the check found whole get lists found on first use: reading the package
// touches none of their words through the mapping.
void attach_plan_steps(const mox_base::SharedBytes& storage,
                       const std::vector<detail::PlanFacts>& facts, Application& app) {
  if (app.profile_tiles.empty()) return;
  auto message = std::make_shared<PlanMessage>(storage);
  // Capturing the shared pointer by value keeps the message alive for as long as a step list holds
  // this function, even after decode has returned. Every call walks from the root again, so the
  // function holds no reader of its own.
  const auto steps_of = [message](unsigned plan) {
    const auto steps =
        message->reader.getRoot<schema::Application>().getProfileTiles()[plan].getSteps();
    // Reinterprets the whole list at once, as as_report_step does for a single step; both depend
    // on the two schemas keeping the same layout.
    return capnp::AnyList::Reader(steps).as<capnp::List<mox_schema::profile::ProfileStep>>();
  };
  for (unsigned i = 0; i < app.profile_tiles.size(); ++i) {
    // `facts` is shorter than the plan list when the quick check gave up before sizing it; such
    // plans get default facts.
    const detail::PlanFacts found = i < facts.size() ? facts[i] : detail::PlanFacts{};
    // With a known step count the list receives a function to call later, plus the count and
    // layout facts. Otherwise steps_of runs right now and the list receives the reader itself
    // along with the message.
    if (found.steps) {
      app.profile_tiles[i].steps = StepList([steps_of, i] { return steps_of(i); }, *found.steps,
                                            found.laid_out, found.indexed_in_order);
    } else {
      app.profile_tiles[i].steps = StepList(message, steps_of(i));
    }
  }
}

Application convert(const mox_base::SharedBytes& storage, schema::Application::Reader root,
                    bool plan_steps_checked) {
  // Header first, in its fixed order; the first mismatch ends the read.
  const bool header_ok =
      root.getSchemaVersion() == kSchemaVersion && text(root.getTarget()) == kTarget &&
      root.getTileMemoryBase() == kTileMemoryBase && root.getTileMemorySize() == kTileMemorySize;
  if (!header_ok) throw PackageError::invalid("incompatible package header");

  Application app;
  app.compiler_version = text(root.getCompilerVersion());
  app.tiles = read_tiles(storage, root.getTiles());
  app.inputs = read_bindings(root.getInputs());
  app.outputs = read_bindings(root.getOutputs());
  app.weights = read_bindings(root.getWeights());
  app.host_exchange = read_host_exchange(root.getHostExchange());
  for (auto entry : root.getEntryPoints()) {
    app.entry_points.push_back(
        EntryPoint{text(entry.getName()), entry.getCommand(), entry.getExternalSyncs()});
  }
  for (auto write : root.getDeviceConfigWrites()) {
    app.device_config_writes.push_back(DeviceConfigWrite{write.getOffset(), write.getValue()});
  }
  app.profile_tiles = read_profile_tiles(root.getProfileTiles(), plan_steps_checked);
  for (auto symbol : root.getDebugSymbols()) {
    app.debug_symbols.push_back(DebugSymbol{text(symbol.getName()), symbol.getAddress()});
  }
  for (auto region : root.getDebugRegions()) {
    app.debug_regions.push_back(DebugRegion{region.getPhysicalTile(), region.getAddress(),
                                            region.getSize(), text(region.getName())});
  }
  return app;
}

Application decode(const mox_base::SharedBytes& message, detail::MessageSource source) {
  const mox_base::SharedBytes storage = detail::aligned(message);
  std::vector<detail::PlanFacts> facts;
  // This must come before the conversion, because its result decides whether read_profile_tiles
  // checks the steps itself. A false result is no error: the slower check then decides.
  const bool plan_steps_checked = plans_pass_wire_check(storage, source, facts);
  Application app = detail::with_message(storage, [&](capnp::MessageReader& reader) {
    return convert(storage, reader.getRoot<schema::Application>(), plan_steps_checked);
  });
  // Steps are attached before validate, so validation sees the complete model. The success message
  // follows validation and is therefore not logged for a package that fails it.
  attach_plan_steps(storage, facts, app);
  app.validate();
  mox_log::info(kLog, "application package read",
                {{"tiles", app.tiles.size()}, {"compiler", app.compiler_version}});
  return app;
}

}  // namespace

Application Application::read(mox_base::File input, PlanUse plan_use) {
  mox_log::info(kLog, "reading application package");
  detail::MessageSource source;
  const mox_base::SharedBytes message =
      detail::read_message_file(input, plan_use == PlanUse::Sizes ? &source : nullptr);
  return decode(message, source);
}

Application Application::read(const mox_base::SharedBytes& message) {
  mox_log::info(kLog, "reading application package");
  // Bytes handed over in memory come with no file, so the source is the default one.
  return decode(message, detail::MessageSource{});
}

}  // namespace mox_package
