// Parsing whole command lines into Arguments, and the exit statuses of the binary.
#include "command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "run_cli.hpp"

namespace {

using mox_test::run_cli;
using testing::HasSubstr;

// For command lines that must be accepted. The parser returns either an exit status or the
// arguments; a status is recorded as a failure, and a DeviceProbe is returned just to have a
// value. A caller that asks std::get for another struct then gets an exception, which ends its
// test.
mox_stack::Command parse(std::vector<std::string> words) {
  words.insert(words.begin(), "mox-cli");
  // These pointers lead into `words`, which must not change from here on. Callers read the command
  // after `words` is gone, so the command has to own its strings.
  std::vector<const char*> argv;
  for (const auto& word : words) argv.push_back(word.c_str());
  auto parsed = mox_stack::parse_command_line(static_cast<int>(argv.size()), argv.data());
  if (auto* status = std::get_if<int>(&parsed)) {
    ADD_FAILURE() << "exit status " << *status;
    return mox_stack::DeviceProbe{};
  }
  return std::get<mox_stack::Arguments>(parsed).command;
}

TEST(CommandLine, DefaultsFillUnnamedOptions) {
  // std::get also checks which subcommand was chosen, as it throws if the variant holds another
  // struct. The options named here are the required ones; everything compared below was left out
  // of the command line.
  const auto link = std::get<mox_stack::ObjectLink>(
      parse({"object-link", "a.o", "-o", "out", "--entry", "main"}));
  EXPECT_EQ(link.base, 0x4c000u);
  EXPECT_TRUE(link.symbol.empty());

  const auto query = std::get<mox_stack::ProfileQuery>(parse({"profile-query", "p"}));
  EXPECT_EQ(query.group_by, mox_stack::ProfileGroup::Kernel);
  EXPECT_EQ(query.sort_by, mox_stack::ProfileSort::PhaseCycles);
  EXPECT_EQ(query.samples, 0u);
  EXPECT_EQ(query.limit, 20u);
  // has_value() keeps "not named" apart from a named 0, which a plain number such as samples
  // cannot do.
  EXPECT_FALSE(query.kind.has_value());
  EXPECT_FALSE(query.at_offset.has_value());

  EXPECT_EQ(
      std::get<mox_stack::ProfileExtract>(parse({"profile-extract", "a", "b", "-o", "c"})).clock_hz,
      1500000000u);
  EXPECT_EQ(std::get<mox_stack::ProfileCalibrate>(
                parse({"profile-calibrate", "p", "-o", "c", "--build-id", "b"}))
                .target,
            "mox21");
  EXPECT_EQ(std::get<mox_stack::DeviceProbe>(parse({"device-probe"})).device, "/dev/mox0");
  const auto load = std::get<mox_stack::Load>(parse({"load", "p", "b", "c"}));
  EXPECT_EQ(load.final_mark, 0u);
  EXPECT_EQ(load.device, "/dev/mox0");
}

TEST(CommandLine, ValuesInBothFormsAndRepeatedOptionsInOrder) {
  // Both ways of giving a value are mixed on purpose, "--output=out" beside "--base 0x50000", and
  // --symbol appears once in each. Its addresses may be decimal or hexadecimal: "x=1" gives 1 and
  // "y=0x2" gives 2.
  const auto link = std::get<mox_stack::ObjectLink>(
      parse({"object-link", "a.o", "b.o", "--output=out", "--base", "0x50000", "--entry=main",
             "--symbol", "x=1", "--symbol=y=0x2"}));
  EXPECT_EQ(link.objects, (std::vector<mox_stack::Path>{"a.o", "b.o"}));
  EXPECT_EQ(link.output, "out");
  EXPECT_EQ(link.base, 0x50000u);
  EXPECT_EQ(link.symbol, (std::vector<std::pair<std::string, std::uint32_t>>{{"x", 1}, {"y", 2}}));

  // Every value differs from the default tested above, so an option that was parsed but not stored
  // would show. --tile 3 and then 1 must stay {3, 1}, in the order given and not sorted, and a
  // --limit of 0 must replace the default of 20.
  const auto query = std::get<mox_stack::ProfileQuery>(parse({"profile-query",
                                                              "p",
                                                              "--kind",
                                                              "compute",
                                                              "--tile",
                                                              "3",
                                                              "--tile",
                                                              "1",
                                                              "--phase=7",
                                                              "--sort-by",
                                                              "name",
                                                              "--group-by",
                                                              "tile",
                                                              "--at-offset",
                                                              "5",
                                                              "--shared-clock",
                                                              "--json",
                                                              "--samples",
                                                              "20",
                                                              "--limit",
                                                              "0",
                                                              "--kernel",
                                                              "k",
                                                              "--operation-contains",
                                                              "mat"}));
  EXPECT_EQ(query.kind, mox_stack::ProfileKind::Compute);
  EXPECT_EQ(query.tile, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(query.phase, std::vector<std::uint32_t>{7});
  EXPECT_EQ(query.sort_by, mox_stack::ProfileSort::Name);
  EXPECT_EQ(query.group_by, mox_stack::ProfileGroup::Tile);
  EXPECT_EQ(query.at_offset, 5u);
  EXPECT_TRUE(query.shared_clock);
  EXPECT_TRUE(query.json);
  EXPECT_EQ(query.samples, 20u);
  EXPECT_EQ(query.limit, 0u);
  EXPECT_EQ(query.kernel, "k");
  EXPECT_EQ(query.operation_contains, "mat");

  // NAME=PATH is split at the first "=", so "x=a=b" is the name x with the path "a=b". The first
  // three plain words fill the fixed arguments, and the words left over after the options become
  // the calls, in order.
  const auto run = std::get<mox_stack::HostRun>(parse(
      {"host-run", "p", "b", "c", "--input", "x=a=b", "--output", "y=out.bin", "first", "second"}));
  EXPECT_EQ(run.input, (std::vector<std::pair<std::string, mox_stack::Path>>{{"x", "a=b"}}));
  EXPECT_EQ(run.output, (std::vector<std::pair<std::string, mox_stack::Path>>{{"y", "out.bin"}}));
  EXPECT_EQ(run.calls, (std::vector<std::string>{"first", "second"}));

  // Here --tile holds a single number, unlike the list of profile-query; giving it twice is a
  // usage error, tested below.
  const auto inspect = std::get<mox_stack::PackageInspect>(
      parse({"package-inspect", "p", "--bindings", "--tile", "4"}));
  EXPECT_TRUE(inspect.bindings);
  EXPECT_EQ(inspect.tile, 4u);
}

TEST(CommandLine, CompilerFlagsComeOnlyAfterTheSeparator) {
  // Words behind "--" are kept as they stand, so "-O2" is not looked up as an option of mox-cli.
  const auto compile = std::get<mox_stack::KernelCompile>(
      parse({"kernel-compile", "kern.cpp", "--sdk", "/opt/sdk", "--", "-O2", "-DN=4"}));
  EXPECT_EQ(compile.source, "kern.cpp");
  EXPECT_EQ(compile.sdk, "/opt/sdk");
  EXPECT_EQ(compile.flags, (std::vector<std::string>{"-O2", "-DN=4"}));
  EXPECT_FALSE(compile.name.has_value());

  // Without the separator, a second plain word is neither a source nor a flag. The error has to
  // name it, so that the user can see which word was not understood.
  const auto extra = run_cli({"kernel-compile", "kern.cpp", "--sdk", "/opt/sdk", "stray"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_THAT(extra.err, HasSubstr("stray"));

  // Words after "--" are flags, never the source, however many there are.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"kernel-compile", "--sdk", "/opt/sdk", "--", "kern.cpp"},
           {"kernel-compile", "--sdk", "/opt/sdk", "--", "kern.cpp", "-O1"}}) {
    const auto missing = run_cli(args);
    EXPECT_EQ(missing.status, 2) << missing.err;
    EXPECT_THAT(missing.err, HasSubstr("SOURCE"));
    EXPECT_THAT(missing.err, HasSubstr("Usage:"));
  }
  // The SDK comes from the environment instead of --sdk, which leaves the source as the one thing
  // not given. The word behind the separator must not fill that gap.
  mox_test::CliOptions with_sdk;
  with_sdk.environment["BRENLO_SDK_ENABLED"] = "/opt/sdk";
  const auto from_environment = run_cli({"kernel-compile", "--", "kern.cpp"}, with_sdk);
  EXPECT_EQ(from_environment.status, 2);
  EXPECT_THAT(from_environment.err, HasSubstr("SOURCE"));
}

// Values may be other subcommands' names (the parser is first set up for the
// subcommands named among the words, so these are set up too and must stay values).
TEST(CommandLine, ValuesThatNameSubcommandsStayValues) {
  // The word is an ordinary file name here, although it is also a subcommand.
  EXPECT_EQ(std::get<mox_stack::ObjectInspect>(parse({"object-inspect", "kernel-compile"})).object,
            "kernel-compile");
  // Subcommand names stand in each kind of place: "help" as the source, "object-link" and "load"
  // as option values, and "device-probe" behind the separator. "help" in particular must not turn
  // the command into a request for help.
  const auto compile = std::get<mox_stack::KernelCompile>(parse(
      {"kernel-compile", "help", "--name", "object-link", "--sdk", "load", "--", "device-probe"}));
  EXPECT_EQ(compile.source, "help");
  EXPECT_EQ(compile.name, "object-link");
  EXPECT_EQ(compile.sdk, "load");
  EXPECT_EQ(compile.flags, (std::vector<std::string>{"device-probe"}));
  // The first "load" and "help" fill fixed arguments together with "c"; only the last "load" is a
  // call.
  const auto run = std::get<mox_stack::HostRun>(parse({"host-run", "load", "help", "c", "load"}));
  EXPECT_EQ(run.calls, (std::vector<std::string>{"load"}));

  // An option of another subcommand is not this one's, in either form.
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  // "--tile=" has an empty value, and the message must still be about the option, not the value.
  // Both options do exist elsewhere, --tile and --bindings in package-inspect, and must not leak
  // from there.
  for (const Case& c : {Case{{"object-inspect", "o", "--tile", "1"}, "--tile"},
                        Case{{"object-inspect", "o", "--tile="}, "--tile"},
                        Case{{"kernel-compile", "k", "--sdk", "s", "--bindings"}, "--bindings"}}) {
    const auto result = run_cli(c.args);
    EXPECT_EQ(result.status, 2) << c.named;
    EXPECT_THAT(result.err, HasSubstr(c.named));
    // The usage shown is that of the subcommand in use, not of the one that owns the option.
    EXPECT_THAT(result.err, HasSubstr("Usage: mox-cli " + c.args.front()));
  }
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // expected within standard error
  };
  // Only a lower-case "0x" starts a hexadecimal number, so "0X50000" fails as decimal at the X.
  // 0x100000000 is 2^32, one more than 32 bits can hold. "a=0x10=2" is split at the first "=",
  // which leaves the address "0x10=2"; a split at the last one would wrongly accept it.
  // --final-mark takes decimal only. In "--tile 1 2" the option takes a single value, so the 2 is
  // a stray word.
  const Case cases[] = {
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--base", "0X50000"},
       "invalid digit found in string"},
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--base", "0x"},
       "cannot parse integer from empty string"},
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--base", "0x100000000"},
       "number too large to fit in target type"},
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--symbol", "foo"},
       "expected NAME=ADDRESS"},
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--symbol", "a=0x10=2"},
       "invalid digit found in string"},
      {{"object-link", "a.o", "-o", "x"}, "--entry"},
      {{"host-run", "p", "b", "c", "--input", "x", "call"}, "expected NAME=PATH"},
      {{"host-run", "p", "b", "c", "--input", "=in.bin", "call"}, "expected non-empty NAME=PATH"},
      {{"host-run", "p", "b", "c", "--output", "x=", "call"}, "expected non-empty NAME=PATH"},
      {{"host-run", "p", "b", "c"}, "CALLS"},
      {{"load", "p", "b", "c", "--final-mark", "0x10"}, "invalid digit found in string"},
      {{"package-inspect", "p", "--tile", "1", "--tile", "2"}, "--tile"},
      {{"package-inspect", "p", "--bindings", "--bindings"}, "--bindings"},
      {{"profile-query", "p", "--group-by", "epoch"}, "epoch"},
      {{"profile-query", "p", "--tile", "1", "2"}, "2"},
      {{"kernel-compile", "kern.cpp"}, "--sdk"},
      {{"no-such-command"}, "no-such-command"},
      // An empty value goes through the option's parser in both forms.
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--base="},
       "cannot parse integer from empty string"},
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--base", ""},
       "cannot parse integer from empty string"},
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--symbol="}, "expected NAME=ADDRESS"},
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--symbol", ""}, "expected NAME=ADDRESS"},
      {{"host-run", "p", "b", "c", "--input=", "call"}, "expected NAME=PATH"},
      {{"host-run", "p", "b", "c", "--output=", "call"}, "expected NAME=PATH"},
      {{"load", "p", "b", "c", "--final-mark="}, "cannot parse integer from empty string"},
      {{"package-inspect", "p", "--tile="}, "cannot parse integer from empty string"},
      {{"profile-extract", "p", "d", "-o", "x", "--clock-hz="},
       "cannot parse integer from empty string"},
      {{"profile-query", "p", "--samples="}, "cannot parse integer from empty string"},
      {{"profile-query", "p", "--limit="}, "cannot parse integer from empty string"},
      {{"profile-query", "p", "--at-offset="}, "cannot parse integer from empty string"},
      {{"profile-query", "p", "--tile="}, "cannot parse integer from empty string"},
      {{"profile-query", "p", "--phase="}, "cannot parse integer from empty string"},
      {{"profile-query", "p", "--kind="}, "possible values"},
      {{"profile-query", "p", "--group-by="}, "possible values"},
      {{"profile-query", "p", "--sort-by="}, "possible values"},
      {{"package-inspect", "p", "--no-such-option"}, "--no-such-option"},
  };
  for (const auto& c : cases) {
    // Runs the real binary, since parse() above cannot show the exit status or which stream the
    // text went to.
    const auto result = run_cli(c.args);
    EXPECT_EQ(result.status, 2) << c.args.front() << " " << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(result.err, HasSubstr("Usage:"));
    // Errors go to standard error alone, so a program reading the output never takes a usage
    // message for a result.
    EXPECT_EQ(result.out, "");
  }
}

TEST(CommandLine, AcceptedNumberForms) {
  // Decimal is the one form --final-mark takes; the usage errors above include "0x10" for it.
  EXPECT_EQ(
      std::get<mox_stack::Load>(parse({"load", "p", "b", "c", "--final-mark", "16"})).final_mark,
      16u);
  // Hexadecimal digits may be upper case even though the prefix may not, and 327680 is 0x50000 in
  // decimal. A form that is refused fails the test through ADD_FAILURE inside parse().
  for (const char* base : {"0x50000", "0x4C000", "327680"}) {
    EXPECT_NO_FATAL_FAILURE(
        parse({"object-link", "a.o", "-o", "x", "--entry", "m", "--base", base}));
  }
}

TEST(CommandLine, HelpAndVersion) {
  // Running without arguments prints the help too, but as an error: on standard error and with
  // status 2. Help that was asked for goes to standard output with status 0.
  const auto none = run_cli({});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("Low-level Tarnwell MOX tools"));
  EXPECT_EQ(none.out, "");

  const auto version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "mox-cli 0.1.0\n");
  EXPECT_EQ(run_cli({"-V"}).out, "mox-cli 0.1.0\n");

  const auto help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  // The names are written out here and not taken from subcommands(), so dropping one from the
  // table by mistake still fails.
  for (const char* sub :
       {"kernel-build-id", "kernel-compile", "object-inspect", "object-link", "package-inspect",
        "profile-inspect", "profile-extract", "profile-render", "profile-calibrate",
        "profile-query", "device-probe", "load", "host-run"}) {
    EXPECT_THAT(help.out, HasSubstr(sub));
  }
  EXPECT_THAT(help.out, HasSubstr("Hash kernel sources to identify compatible cycle measurements"));
  EXPECT_THAT(help.out,
              HasSubstr("Collate profiled local work into a machine-readable estimator database"));

  const auto query_help = run_cli({"profile-query", "--help"});
  EXPECT_EQ(query_help.status, 0);
  // Covers descriptions as well as the upper-case names that stand for option values, such as
  // GROUP_BY for --group-by.
  for (const char* text :
       {"Include the longest matching individual samples",
        "Restrict matches to samples active at this normalized cycle offset",
        "Preserve the leading shared-clock interval before every tile has entered profiling",
        "GROUP_BY", "SORT_BY", "OPERATION_CONTAINS", "AT_OFFSET", "LIMIT"}) {
    EXPECT_THAT(query_help.out, HasSubstr(text));
  }
  EXPECT_THAT(run_cli({"profile-calibrate", "-h"}).out,
              HasSubstr("Kernel/runtime build identity used to reject stale measurements"));

  // "help" followed by a subcommand shows that subcommand's options; --symbol belongs to
  // object-link.
  const auto help_command = run_cli({"help", "object-link"});
  EXPECT_EQ(help_command.status, 0);
  EXPECT_THAT(help_command.out, HasSubstr("--symbol"));
  // "help" alone is the program's help, exactly as --help prints it.
  const auto bare_help = run_cli({"help"});
  EXPECT_EQ(bare_help.status, 0);
  EXPECT_EQ(bare_help.out, help.out);
  EXPECT_EQ(bare_help.err, "");
  // Asking for help on an unknown name is a usage error, not a reason to fall back to the general
  // help.
  EXPECT_EQ(run_cli({"help", "nonsense"}).status, 2);
}

// The subcommand table names each argument struct once, under a name of its own, so
// that every parsed command has exactly one handler.
TEST(CommandLine, EachArgumentStructHasOneSubcommand) {
  // One counter for each alternative of Command, addressed by the index that a table entry
  // carries.
  std::vector<std::size_t> entries(std::variant_size_v<mox_stack::Command>, 0);
  std::set<std::string_view> names;
  for (const auto& subcommand : mox_stack::subcommands()) {
    // Fatal, because the next line would otherwise write past the end of the counters.
    ASSERT_LT(subcommand.index, entries.size());
    ++entries[subcommand.index];
    // insert() reports false in `second` when the name is already in the set, so a repeated name
    // fails at its second entry.
    EXPECT_TRUE(names.insert(subcommand.name).second) << subcommand.name;
  }
  // A count of 0 is a struct that no subcommand leads to, and a count of 2 is one shared by two
  // subcommands; comparing with all ones catches both.
  EXPECT_EQ(entries, std::vector<std::size_t>(entries.size(), 1));
}

}  // namespace
