// The application schema's wire layout: struct sizes and field positions, checked
// on the raw words of encoded messages.
#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>
#include <mox_package/application.capnp.h>

#include <cstring>

namespace {

namespace schema = mox_schema::application;

// Pins the binary layout of the application schema, so that a schema edit which moves or resizes
// something fails here. One test compares the generated size constants, taken by size_of as data
// words and pointer count. The other fills a message through the generated setters, then views
// each struct through Raw and looks for the values at fixed positions. It bypasses the generated
// getters for these values, since they would move along with a changed layout.
template <typename T>
std::pair<unsigned, unsigned> size_of() {
  return {T::_capnpPrivate::dataWordSize, T::_capnpPrivate::pointerCount};
}

TEST(ApplicationSchema, StructSizes) {
  using Size = std::pair<unsigned, unsigned>;
  // Three 32-bit numbers take 12 bytes, rounded up to two 8-byte words. The twelve pointers are
  // slots 0 to 11 in the position test.
  EXPECT_EQ(size_of<schema::Application>(), Size(2, 12));
  EXPECT_EQ(size_of<schema::TileImage>(), Size(2, 1));
  // The reader test that builds list pointers by hand counts on these three words per segment.
  EXPECT_EQ(size_of<schema::Segment>(), Size(2, 1));
  EXPECT_EQ(size_of<schema::RegionSlice>(), Size(3, 0));
  EXPECT_EQ(size_of<schema::Binding>(), Size(0, 4));
  EXPECT_EQ(size_of<schema::HostPage>(), Size(2, 0));
  EXPECT_EQ(size_of<schema::HostSlice>(), Size(4, 0));
  EXPECT_EQ(size_of<schema::HostCall>(), Size(2, 5));
  EXPECT_EQ(size_of<schema::HostExchange>(), Size(2, 3));
  EXPECT_EQ(size_of<schema::EntryPoint>(), Size(1, 1));
  EXPECT_EQ(size_of<schema::DeviceConfigWrite>(), Size(1, 0));
  EXPECT_EQ(size_of<schema::ProfileMetadata>(), Size(0, 2));
  EXPECT_EQ(size_of<schema::ProfileExchangeActivity>(), Size(2, 0));
  // Four 32-bit fields and one 16-bit kind need 20 bytes with padding, hence three words.
  EXPECT_EQ(size_of<schema::ProfileStepPlan>(), Size(3, 4));
  EXPECT_EQ(size_of<schema::TileProfilePlan>(), Size(1, 1));
  EXPECT_EQ(size_of<schema::DebugSymbol>(), Size(1, 1));
  EXPECT_EQ(size_of<schema::DebugRegion>(), Size(2, 1));
}

// Raw views of one encoded struct.
struct Raw {
  // Points into the message and copies nothing, so the message must outlive the view.
  kj::ArrayPtr<const kj::byte> data;
  capnp::List<capnp::AnyPointer>::Reader pointers;

  // Accepts the reader of any struct type and converts it to AnyStruct, which exposes both
  // sections without field names.
  template <typename Reader>
  explicit Raw(Reader reader)
      : data(capnp::AnyStruct::Reader(reader).getDataSection()),
        pointers(capnp::AnyStruct::Reader(reader).getPointerSection()) {}

  // The index counts in units of T, so at<uint32_t>(2) and at<uint64_t>(1) both start at byte 8.
  // It must stay within the data section. The bytes are taken in host order, which matches the
  // wire on a little-endian machine.
  template <typename T>
  T at(unsigned index) const {
    T value;
    std::memcpy(&value, data.begin() + index * sizeof(T), sizeof(T));
    return value;
  }
  // Tells only whether the slot is in use, not what it points to.
  bool pointer_set(unsigned slot) const { return !pointers[slot].isNull(); }
};

TEST(ApplicationSchema, FieldPositions) {
  capnp::MallocMessageBuilder message;
  auto app = message.initRoot<schema::Application>();
  // Numbers are grouped by struct, 11 to 13 for the root, 21 to 24 for the tile and so on, so a
  // wrong value below hints at where it came from.
  app.setSchemaVersion(11);
  app.setTileMemoryBase(12);
  app.setTileMemorySize(13);
  app.setTarget("t");
  auto tile = app.initTiles(1)[0];
  tile.setPhysicalTile(21);
  tile.setEntryPoint(22);
  tile.setCommandAddress(23);
  tile.setDiagnosticAddress(24);
  auto segment = tile.initSegments(1)[0];
  segment.setAddress(31);
  segment.setMemorySize(32);
  segment.setFlags(33);
  auto binding = app.initOutputs(1)[0];
  binding.setDtype("f32");
  auto slice = binding.initSlices(1)[0];
  slice.setTile(41);
  slice.setTileAddress(42);
  slice.setFileOffset(43);
  slice.setSize(44);
  auto exchange = app.initHostExchange();
  exchange.setStartupMark(51);
  exchange.setCommandPage(52);
  exchange.setCommandOffset(53);
  auto page = exchange.initPages(1)[0];
  page.setIndex(54);
  page.setSize(55);
  auto call = exchange.initCalls(1)[0];
  call.setCommand(61);
  call.setPhases(62);
  call.setInvocations(63);
  auto host_slice = call.initOutputs(1)[0];
  host_slice.setPage(64);
  host_slice.setPageOffset(65);
  host_slice.setFileOffset(66);
  host_slice.setSize(67);
  // The element keeps its zero; allocating the list is enough to make its pointer non-null.
  call.initOutputBatchEnds(1);
  auto entry = app.initEntryPoints(1)[0];
  entry.setCommand(71);
  entry.setExternalSyncs(72);
  auto write = app.initDeviceConfigWrites(1)[0];
  write.setOffset(73);
  write.setValue(74);
  auto step = app.initProfileTiles(1)[0].initSteps(1)[0];
  step.setLocalIndex(81);
  step.setPhase(82);
  step.setEpoch(83);
  step.setKind(schema::ProfileStepKind::IDLE);
  step.setExchangeEventCycles(84);
  step.setKernel("k");
  auto activity = step.initExchangeActivities(1)[0];
  activity.setKind(schema::ProfileExchangeActivityKind::RECEIVE);
  activity.setStartCycle(85);
  activity.setEndCycle(86);
  auto region = app.initDebugRegions(1)[0];
  region.setPhysicalTile(91);
  region.setAddress(92);
  region.setSize(93);
  auto symbol = app.initDebugSymbols(1)[0];
  symbol.setAddress(94);

  // Raw takes readers, so the builder's root is converted once and every later view starts from
  // it.
  const auto root = message.getRoot<schema::Application>().asReader();
  const Raw a(root);
  EXPECT_EQ(a.at<std::uint32_t>(0), 11u);
  EXPECT_EQ(a.at<std::uint32_t>(1), 12u);
  EXPECT_EQ(a.at<std::uint32_t>(2), 13u);
  EXPECT_TRUE(a.pointer_set(1));   // target
  EXPECT_TRUE(a.pointer_set(2));   // tiles
  EXPECT_TRUE(a.pointer_set(4));   // outputs
  EXPECT_TRUE(a.pointer_set(6));   // host exchange
  EXPECT_TRUE(a.pointer_set(7));   // entry points
  EXPECT_TRUE(a.pointer_set(8));   // configuration writes
  EXPECT_TRUE(a.pointer_set(9));   // profile tiles
  EXPECT_TRUE(a.pointer_set(10));  // debug symbols
  EXPECT_TRUE(a.pointer_set(11));  // debug regions
  // Nothing set above belongs in slot 3, so this also shows that pointer_set can return false.
  EXPECT_FALSE(a.pointer_set(3));

  const Raw t(root.getTiles()[0]);
  EXPECT_EQ((std::vector<std::uint32_t>{t.at<std::uint32_t>(0), t.at<std::uint32_t>(1),
                                        t.at<std::uint32_t>(2), t.at<std::uint32_t>(3)}),
            (std::vector<std::uint32_t>{21, 22, 23, 24}));
  const Raw s(root.getTiles()[0].getSegments()[0]);
  EXPECT_EQ(s.at<std::uint32_t>(0), 31u);
  EXPECT_EQ(s.at<std::uint32_t>(1), 32u);
  EXPECT_EQ(s.at<std::uint32_t>(2), 33u);
  const Raw b(root.getOutputs()[0]);
  EXPECT_TRUE(b.pointer_set(1));
  EXPECT_TRUE(b.pointer_set(3));
  const Raw r(root.getOutputs()[0].getSlices()[0]);
  EXPECT_EQ(r.at<std::uint32_t>(0), 41u);
  EXPECT_EQ(r.at<std::uint32_t>(1), 42u);
  // Two 32-bit fields fill the first word, so the first 64-bit field is at 64-bit index 1, byte 8.
  EXPECT_EQ(r.at<std::uint64_t>(1), 43u);
  EXPECT_EQ(r.at<std::uint64_t>(2), 44u);
  const Raw h(root.getHostExchange());
  EXPECT_EQ(h.at<std::uint32_t>(0), 51u);
  EXPECT_EQ(h.at<std::uint32_t>(1), 52u);
  EXPECT_EQ(h.at<std::uint64_t>(1), 53u);
  EXPECT_TRUE(h.pointer_set(0));
  EXPECT_TRUE(h.pointer_set(2));
  const Raw p(root.getHostExchange().getPages()[0]);
  EXPECT_EQ(p.at<std::uint32_t>(0), 54u);
  // The page index uses only bytes 0 to 3. The 64-bit size is aligned to 8, leaving bytes 4 to 7
  // unused.
  EXPECT_EQ(p.at<std::uint64_t>(1), 55u);
  const Raw c(root.getHostExchange().getCalls()[0]);
  EXPECT_EQ(c.at<std::uint32_t>(0), 61u);
  EXPECT_EQ(c.at<std::uint32_t>(1), 62u);
  // The stored word is 62, because 63 XOR 1 clears the lowest bit.
  EXPECT_EQ(c.at<std::uint32_t>(2), 63u ^ 1u);  // stored XOR its default of 1
  EXPECT_TRUE(c.pointer_set(2));
  EXPECT_TRUE(c.pointer_set(4));
  const Raw hs(root.getHostExchange().getCalls()[0].getOutputs()[0]);
  EXPECT_EQ(hs.at<std::uint32_t>(0), 64u);
  // Bytes 4 to 7 are padding after the page, and the three 64-bit fields follow at bytes 8, 16 and
  // 24.
  EXPECT_EQ(hs.at<std::uint64_t>(1), 65u);
  EXPECT_EQ(hs.at<std::uint64_t>(2), 66u);
  EXPECT_EQ(hs.at<std::uint64_t>(3), 67u);
  const Raw e(root.getEntryPoints()[0]);
  EXPECT_EQ(e.at<std::uint32_t>(0), 71u);
  EXPECT_EQ(e.at<std::uint32_t>(1), 72u);
  const Raw w(root.getDeviceConfigWrites()[0]);
  EXPECT_EQ(w.at<std::uint32_t>(0), 73u);
  EXPECT_EQ(w.at<std::uint32_t>(1), 74u);
  const Raw st(root.getProfileTiles()[0].getSteps()[0]);
  EXPECT_EQ(st.at<std::uint32_t>(0), 81u);
  EXPECT_EQ(st.at<std::uint32_t>(1), 82u);
  EXPECT_EQ(st.at<std::uint32_t>(2), 83u);
  // 16-bit index 6 is byte 12, directly after the three 32-bit fields; idle is stored as 3. The
  // next 32-bit field needs alignment, so it starts at byte 16, index 4.
  EXPECT_EQ(st.at<std::uint16_t>(6), 3u);
  EXPECT_EQ(st.at<std::uint32_t>(4), 84u);
  EXPECT_TRUE(st.pointer_set(1));
  EXPECT_TRUE(st.pointer_set(3));
  const Raw ac(root.getProfileTiles()[0].getSteps()[0].getExchangeActivities()[0]);
  // The kind takes bytes 0 and 1, and two bytes of padding bring the start cycle to byte 4.
  EXPECT_EQ(ac.at<std::uint16_t>(0), 1u);
  EXPECT_EQ(ac.at<std::uint32_t>(1), 85u);
  EXPECT_EQ(ac.at<std::uint32_t>(2), 86u);
  const Raw dr(root.getDebugRegions()[0]);
  EXPECT_EQ(dr.at<std::uint32_t>(0), 91u);
  EXPECT_EQ(dr.at<std::uint32_t>(1), 92u);
  EXPECT_EQ(dr.at<std::uint32_t>(2), 93u);
  const Raw ds(root.getDebugSymbols()[0]);
  EXPECT_EQ(ds.at<std::uint32_t>(0), 94u);
}

}  // namespace
