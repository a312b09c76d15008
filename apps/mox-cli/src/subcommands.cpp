/*
 * Holds the table that ties each command name to its argument struct, its argument definitions and
 * its handler. A parser walks the table through subcommands() and calls an entry's define, which
 * puts a fresh struct into the Command variant and binds its fields; after parsing, dispatch finds
 * the entry again by the variant's index and runs its handler on the filled struct. The order of
 * entries is the order in help, and the order of positionals inside a definition is the order
 * users type them.
 */
#include "subcommands.hpp"

#include <array>
#include <stdexcept>

namespace mox_stack {
namespace {

using D = Definer;

// The step filters profile-query and profile-diff share, with the same meanings.
template <typename Command>
void define_step_filters(D& d, Command& c) {
  // Works on any struct with these five fields. The template parameter Command hides the variant
  // of the same name here. A filter added here appears in both commands, so both handlers have to
  // honour it.
  d.argument("--kind", c.kind, parse_profile_kind).value_name("KIND");
  d.argument("--kernel", c.kernel).value_name("KERNEL");
  d.argument("--operation-contains", c.operation_contains).value_name("OPERATION_CONTAINS");
  d.argument("--tile", c.tile, parse_decimal_u32).value_name("TILE");
  d.argument("--phase", c.phase, parse_decimal_u32).value_name("PHASE");
}

// Kept apart from define_step_filters because profile-query lists --samples and --at-offset
// between the two, and arguments are listed in the order they are defined.
template <typename Command>
void define_shared_clock(D& d, Command& c) {
  d.flag("--shared-clock", c.shared_clock,
         "Preserve the leading shared-clock interval before every tile has entered profiling");
}

// The struct is named explicitly in each entry so that the lambda can convert to the plain
// function pointer subcommand() takes; for the same reason the lambdas must capture nothing. A new
// entry compiles only if its struct is an alternative of Command.
const std::array kSubcommands{
    subcommand<KernelBuildId>(
        "kernel-build-id", "Hash kernel sources to identify compatible cycle measurements",
        [](D& d, KernelBuildId& c) { d.argument("SOURCE_DIRECTORY", c.source_directory); },
        kernel_build_id),
    subcommand<KernelCompile>(
        "kernel-compile", "",
        [](D& d, KernelCompile& c) {
          // The field's type decides how a value is stored: a vector gets each one appended, an
          // optional or plain field is assigned.
          d.argument("SOURCE", c.source);
          d.argument("--name", c.name).value_name("NAME");
          // Being required is satisfied by the environment variable too, so --sdk may be left out
          // when that is set.
          d.argument("--sdk", c.sdk).value_name("SDK").environment("BRENLO_SDK_ENABLED").required();
          // Has to follow SOURCE, the only positional. With "-- -O2 -g" at the end of the command
          // line, c.flags receives "-O2" and "-g" unparsed.
          d.after_separator("FLAGS", c.flags, "compiler flags");
        },
        kernel_compile),
    subcommand<ObjectInspect>(
        "object-inspect", "", [](D& d, ObjectInspect& c) { d.argument("OBJECT", c.object); },
        object_inspect),
    subcommand<ObjectLink>(
        "object-link", "",
        [](D& d, ObjectLink& c) {
          d.argument("OBJECTS", c.objects);
          d.argument("-o,--output", c.output).value_name("OUTPUT").required();
          // shown_default changes the help text alone. The value used when --base is absent is the
          // one ObjectLink starts with, so the two must be changed together; this holds for each
          // shown default below.
          d.argument("--base", c.base, parse_u32).value_name("BASE").shown_default("0x4c000");
          d.argument("--entry", c.entry).value_name("ENTRY").required();
          d.argument("--symbol", c.symbol, parse_symbol).value_name("SYMBOL");
        },
        object_link),
    subcommand<PackageInspect>(
        "package-inspect", "",
        [](D& d, PackageInspect& c) {
          d.argument("PACKAGE", c.package);
          d.flag("--bindings", c.bindings);
          d.argument("--tile", c.tile, parse_decimal_u32).value_name("TILE");
        },
        package_inspect),
    subcommand<ProfileInspect>(
        "profile-inspect", "", [](D& d, ProfileInspect& c) { d.argument("PROFILE", c.profile); },
        profile_inspect),
    subcommand<ProfileExtract>(
        "profile-extract", "",
        [](D& d, ProfileExtract& c) {
          d.argument("PACKAGE", c.package);
          d.argument("DEVICE_OUTPUT", c.device_output);
          d.argument("-o,--output", c.output).value_name("OUTPUT").required();
          d.argument("--clock-hz", c.clock_hz, parse_decimal_u64)
              .value_name("CLOCK_HZ")
              .shown_default("1500000000");
        },
        profile_extract),
    subcommand<ProfileRender>(
        "profile-render", "",
        [](D& d, ProfileRender& c) {
          d.argument("PROFILE", c.profile);
          d.argument("-o,--output", c.output).value_name("OUTPUT").required();
        },
        profile_render),
    subcommand<ProfileCalibrate>(
        "profile-calibrate",
        "Collate profiled local work into a machine-readable estimator database",
        [](D& d, ProfileCalibrate& c) {
          d.argument("PROFILES", c.profiles);
          d.argument("-o,--output", c.output).value_name("OUTPUT").required();
          d.argument("--target", c.target).value_name("TARGET").shown_default("mox21");
          // Without a parser the identity is stored exactly as typed, and its form is not checked
          // here.
          d.argument("--build-id", c.build_id)
              .value_name("BUILD_ID")
              .description("Kernel/runtime build identity used to reject stale measurements")
              .required();
        },
        profile_calibrate),
    subcommand<ProfileQuery>(
        "profile-query", "",
        [](D& d, ProfileQuery& c) {
          d.argument("PROFILE", c.profile);
          d.argument("--group-by", c.group_by, parse_profile_group)
              .value_name("GROUP_BY")
              .shown_default("kernel");
          d.argument("--sort-by", c.sort_by, parse_profile_sort)
              .value_name("SORT_BY")
              .shown_default("phase-cycles");
          define_step_filters(d, c);
          d.argument("--samples", c.samples, parse_decimal_u64)
              .value_name("SAMPLES")
              .shown_default("0")
              .description("Include the longest matching individual samples");
          d.argument("--at-offset", c.at_offset, parse_decimal_u64)
              .value_name("AT_OFFSET")
              .description("Restrict matches to samples active at this normalized cycle offset");
          define_shared_clock(d, c);
          d.argument("--limit", c.limit, parse_decimal_u64).value_name("LIMIT").shown_default("20");
          d.flag("--json", c.json);
        },
        profile_query),
    subcommand<ProfileDiff>(
        "profile-diff", "Compare two profiles group by group and say which groups changed",
        [](D& d, ProfileDiff& c) {
          d.argument("BASE", c.base);
          // NEW is stored in next, since new is a reserved word in C++ and cannot name a field.
          d.argument("NEW", c.next);
          d.argument("--group-by", c.group_by, parse_profile_group)
              .value_name("GROUP_BY")
              .shown_default("kernel");
          // A different parser from profile-query's --sort-by, so a key accepted there need not be
          // accepted here.
          d.argument("--sort-by", c.sort_by, parse_profile_diff_sort)
              .value_name("SORT_BY")
              .shown_default("change");
          define_step_filters(d, c);
          define_shared_clock(d, c);
          d.argument("--limit", c.limit, parse_decimal_u64).value_name("LIMIT").shown_default("20");
          d.flag("--json", c.json);
          // Given in percent, while --alpha below is a plain fraction: 2 here means a mean moving
          // from 1000 to 1020, whereas 0.01 there means one in a hundred.
          d.argument("--threshold", c.threshold, parse_nonnegative_real)
              .value_name("PERCENT")
              .shown_default("2")
              .description("Smallest change of a group's mean sample that counts");
          d.argument("--alpha", c.alpha, parse_nonnegative_real)
              .value_name("P")
              .shown_default("0.01")
              .description("Largest p-value of the rank test that counts");
          // Handlers return void and so does dispatch, so the exit status cannot travel back as a
          // return value.
          d.flag("--fail-on-regression", c.fail_on_regression,
                 "Exit with status 1 when a group regressed");
        },
        profile_diff),
    subcommand<ProfileExport>(
        "profile-export", "Write a profile in the Trace Event Format for general trace viewers",
        [](D& d, ProfileExport& c) {
          d.argument("PROFILE", c.profile);
          d.argument("-o,--output", c.output).value_name("OUTPUT").required();
          // Ranges include both ends, as TraceSelection::holds_tile tests them: 0-63,128 names 65
          // tiles. An empty selection there keeps every tile.
          d.argument("--tiles", c.tiles, parse_tile_list)
              .value_name("LIST")
              .description("Only these physical tiles: numbers and ranges, such as 0-63,128");
          // The window is half-open in TraceSelection::overlaps. With --from 100 --to 200 a sample
          // over cycles 50 to 100 is dropped, one over 50 to 101 is kept, and one starting at 200
          // is dropped. A sample of no cycles at 100 is kept.
          d.argument("--from", c.from, parse_decimal_u64)
              .value_name("CYCLE")
              .description("Only samples ending after this cycle of the export's time line");
          d.argument("--to", c.to, parse_decimal_u64)
              .value_name("CYCLE")
              .description("Only samples starting before this cycle of the export's time line");
        },
        profile_export),
    subcommand<DeviceProbe>(
        "device-probe", "",
        [](D& d, DeviceProbe& c) {
          // The same default text stands in load and host-run; keep the three alike.
          d.argument("--device", c.device).value_name("DEVICE").shown_default("/dev/mox0");
        },
        device_probe),
    subcommand<Load>(
        "load", "",
        [](D& d, Load& c) {
          // Positionals are matched by position alone, so reordering these three lines would
          // silently change what existing command lines mean.
          d.argument("PACKAGE", c.package);
          d.argument("BOOTLOADER", c.bootloader);
          d.argument("CONFIGURATION", c.configuration);
          d.argument("--final-mark", c.final_mark, parse_decimal_u32)
              .value_name("FINAL_MARK")
              .shown_default("0");
          d.argument("--device", c.device).value_name("DEVICE").shown_default("/dev/mox0");
        },
        load),
    subcommand<HostRun>(
        "host-run", "",
        [](D& d, HostRun& c) {
          d.argument("PACKAGE", c.package);
          d.argument("BOOTLOADER", c.bootloader);
          d.argument("CONFIGURATION", c.configuration);
          d.argument("--device", c.device).value_name("DEVICE").shown_default("/dev/mox0");
          d.argument("--input", c.input, parse_named_path).value_name("INPUT");
          d.argument("--output", c.output, parse_named_path).value_name("OUTPUT");
          // The fourth positional: the options defined in between do not affect its place.
          d.argument("CALLS", c.calls);
        },
        host_run),
};

}  // namespace

// The span views a static array and stays valid while the program runs. That array is filled
// during static initialization, so don't call this from another file's static initializer.
std::span<const Subcommand> subcommands() { return kSubcommands; }

// Matches by the struct's position in Command, not by table position, so the two orders may
// differ. If two entries shared a struct, the first would run for both. Exceptions from a handler
// pass through to the caller.
void dispatch(const Command& command) {
  for (const auto& entry : kSubcommands) {
    if (entry.index == command.index()) return entry.run(command);
  }
  // Reached when an alternative of Command has no table entry, which the compiler does not check,
  // or when the variant is valueless, as its index then equals no entry's.
  throw std::logic_error("a command without a subcommand");
}

}  // namespace mox_stack
