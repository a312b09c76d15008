// The query report's JSON text, streamed member by member in the fixed order.
#include <mox_profile/query.hpp>

namespace mox_profile {
namespace {

// Writes one complete object, so the caller must have the writer where a value may stand, here
// inside the groups array. Every key call is followed by exactly one value, and the order of the
// calls is the order of the members in the text.
void write_group(const GroupSummary& group, mox_base::JsonWriter& out) {
  out.begin_object();
  out.key("name").string(group.name);
  out.key("dimensions").begin_object();
  // Each dimension becomes a member named after itself, so the keys can differ between groups; a
  // group without dimensions still gets an empty object.
  for (const auto& [name, value] : group.dimensions) out.key(name).string(value);
  out.end_object();
  out.key("sampleCount").unsigned_number(group.sample_count);
  out.key("tileCount").unsigned_number(group.tile_count);
  out.key("phaseCount").unsigned_number(group.phase_count);
  out.key("phaseCycles").unsigned_number(group.phase_cycles);
  out.key("phaseMs").real(group.phase_ms);
  out.key("workCycles").unsigned_number(group.work_cycles);
  out.key("averageActiveTiles").real(group.average_active_tiles);
  out.key("meanCycles").real(group.mean_cycles);
  out.key("p50Cycles").unsigned_number(group.p50_cycles);
  out.key("p95Cycles").unsigned_number(group.p95_cycles);
  out.key("maximumCycles").unsigned_number(group.maximum_cycles);
  out.key("firstOffset").unsigned_number(group.first_offset);
  out.key("lastOffset").unsigned_number(group.last_offset);
  out.end_object();
}

void write_sample(const SampleRecord& sample, mox_base::JsonWriter& out) {
  out.begin_object();
  out.key("physicalTile").unsigned_number(sample.physical_tile);
  out.key("offset").unsigned_number(sample.offset);
  out.key("duration").unsigned_number(sample.duration);
  out.key("phase").unsigned_number(sample.phase);
  out.key("epoch").unsigned_number(sample.epoch);
  out.key("kind").string(sample.kind);
  out.key("operation").string(sample.operation);
  out.key("kernel").string(sample.kernel);
  out.key("metadata").begin_array();
  // Metadata goes out as an array of name and value pairs, unlike the dimensions of a group:
  // entries keep their order, and a repeated name stays two separate entries.
  for (const auto& entry : sample.metadata) {
    out.begin_object().key("name").string(entry.name).key("value").string(entry.value);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace

void write_json(const QueryReport& report, mox_base::JsonWriter& out) {
  out.begin_object();
  out.key("clockHz").unsigned_number(report.clock_hz);
  out.key("tileCount").unsigned_number(report.tile_count);
  // Both counts come from the report as they stand and are not derived from the length of the
  // samples array below.
  out.key("sampleCount").unsigned_number(report.sample_count);
  out.key("matchedSampleCount").unsigned_number(report.matched_sample_count);
  out.key("profileSpanCycles").unsigned_number(report.profile_span_cycles);
  out.key("profileSpanMs").real(report.profile_span_ms);
  out.key("atOffset");
  // The key is already out, so both branches must supply a value. An offset of 0 is written as 0;
  // null stands only for no offset.
  if (report.at_offset) {
    out.unsigned_number(*report.at_offset);
  } else {
    out.null();
  }
  out.key("groups").begin_array();
  for (const auto& group : report.groups) write_group(group, out);
  out.end_array();
  out.key("samples").begin_array();
  // Each listed sample is formatted from the profile as it is written.
  for (std::size_t i = 0; i < report.samples.size(); ++i) write_sample(report.samples[i], out);
  out.end_array();
  out.end_object();
}

}  // namespace mox_profile
