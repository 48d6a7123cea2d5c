// The camera's side of a description, without a network: a small
// description of our own whose stream path is guarded the ways GenICam
// allows (a status bit, a formula over status and host lock, capability
// bits, a frame rate over a time base that reads 0, a formula with no
// solution), served as a camera holds it.
#include "engine.h"
#include "solver.h"
#include "streampath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Loads one small description into an engine over a fresh memory and checks what the camera's side
// writes into the registers behind it. The first test takes a StreamPath through its whole course:
// prepare, the ranges, the payload size, then lock and unlock. The second drives the Solver
// directly, to see which registers it may change and what it leaves behind when it fails. Both
// tests read registers by bare address, from 0x100 to 0x128, so an address changed in the text
// below must be changed in them as well.
const char kDescription[] = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription xmlns="http://www.genicam.org/GenApi/Version_1_1" ModelName="m" VendorName="v"
    StandardNameSpace="GEV" SchemaMajorVersion="1" SchemaMinorVersion="1" SchemaSubMinorVersion="0"
    MajorVersion="1" MinorVersion="0" SubMinorVersion="0" ProductGuid="p" VersionGuid="v">
  <Category Name="Root"><pFeature>Width</pFeature></Category>
  <Port Name="Device"/>
  <Integer Name="Width">
    <pIsAvailable>WidthAvailable</pIsAvailable><pIsLocked>WidthLocked</pIsLocked>
    <pValue>WidthReg</pValue><pMax>WidthMax</pMax><pInc>WidthInc</pInc>
  </Integer>
  <IntReg Name="WidthMax"><Address>0x124</Address><Length>4</Length><AccessMode>RO</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
  <IntReg Name="WidthInc"><Address>0x128</Address><Length>4</Length><AccessMode>RO</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
  <Integer Name="SensorWidth"><Value>1280</Value></Integer>
  <IntReg Name="WidthReg"><Address>0x100</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
  <MaskedIntReg Name="WidthAvailable"><Address>0x104</Address><Length>4</Length>
    <AccessMode>RO</AccessMode><pPort>Device</pPort><Bit>3</Bit><Endianess>BigEndian</Endianess>
  </MaskedIntReg>
  <IntSwissKnife Name="WidthLocked">
    <pVariable Name="S">Status</pVariable><pVariable Name="T">TLParamsLocked</pVariable>
    <Formula>((S &amp; 0x10) = 0x10) || T</Formula>
  </IntSwissKnife>
  <IntReg Name="Status"><Address>0x108</Address><Length>4</Length><AccessMode>RO</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
  <Integer Name="TLParamsLocked"><Value>0</Value></Integer>
  <Integer Name="Height"><pValue>HeightReg</pValue></Integer>
  <IntReg Name="HeightReg"><Address>0x10C</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
  <Enumeration Name="PixelFormat">
    <EnumEntry Name="Mono8"><pIsAvailable>Mono8Available</pIsAvailable><Value>0x01080001</Value></EnumEntry>
    <EnumEntry Name="Mono16"><pIsAvailable>Mono16Available</pIsAvailable><Value>0x01100007</Value></EnumEntry>
    <pValue>PixelFormatReg</pValue>
  </Enumeration>
  <IntReg Name="PixelFormatReg"><Address>0x110</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
  <IntReg Name="Capabilities"><Address>0x114</Address><Length>4</Length><AccessMode>RO</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
  <IntSwissKnife Name="Mono16Available">
    <pVariable Name="C">Capabilities</pVariable><Formula>(C &gt;&gt; 8) &amp; 1</Formula>
  </IntSwissKnife>
  <IntSwissKnife Name="Mono8Available">
    <pVariable Name="C">Capabilities</pVariable><Formula>C * C = 7</Formula>
  </IntSwissKnife>
  <Integer Name="PayloadSize"><pValue>PayloadSizeReg</pValue></Integer>
  <IntReg Name="PayloadSizeReg"><Address>0x118</Address><Length>4</Length><AccessMode>RO</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
  <Converter Name="AcquisitionFrameRate">
    <pVariable Name="B">TimeBase</pVariable>
    <FormulaTo>B / FROM</FormulaTo><FormulaFrom>B / TO</FormulaFrom>
    <pValue>FramePeriod</pValue><Slope>Decreasing</Slope>
  </Converter>
  <IntReg Name="TimeBase"><Address>0x11C</Address><Length>4</Length><AccessMode>RO</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
  <IntReg Name="FramePeriod"><Address>0x120</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>
</RegisterDescription>
)";

// Asks Aravis about the feature's node in the loaded description, which must have a node of that
// name. An error is dropped and only the returned value counts.
bool available(testcam::Engine &engine, const char *feature) {
    GError *error = nullptr;
    bool yes = arv_gc_feature_node_is_available(
        ARV_GC_FEATURE_NODE(arv_gc_get_node(engine.genicam(), feature)), &error);
    g_clear_error(&error);
    return yes;
}

// The steps build on each other in one engine, so their order matters. The test writes no register
// before the first checks, so what they find comes from loading and preparing. The frame rate is
// TimeBase / FramePeriod, which stays 0 for any period while the base is 0; a rate of 10 needs
// both, for example 1000000 / 100000.
TEST(StreamPath, ServedAsTheDescriptionSaysWhereItCanBe) {
    testcam::Memory memory;
    testcam::Engine engine;
    std::string why;
    ASSERT_TRUE(engine.load(&memory, kDescription, &why)) << why;
    testcam::StreamPath path(&engine);

    // Only the formula without a solution is said to be unserved.
    const std::string unserved = path.prepare();
    // Mono8Available asks for C * C = 7, which no whole number meets: 2 * 2 is 4 and 3 * 3 is 9.
    EXPECT_NE(unserved.find("PixelFormat/Mono8 available (Mono8Available has a formula the "
                            "camera cannot invert)"),
              std::string::npos)
        << unserved;
    // These are searched as parts of the text, so a complaint about WidthMax or WidthLocked would
    // fail the check for Width too.
    for (const char *served : {"Width", "Mono16", "FrameRate"})
        EXPECT_EQ(unserved.find(served), std::string::npos) << served << " in " << unserved;
    EXPECT_TRUE(available(engine, "Width"));
    // WidthLocked is true if status bit 0x10 or TLParamsLocked is set, so both must be clear here.
    EXPECT_FALSE(engine.locked("Width"));
    EXPECT_EQ(engine.text("PixelFormat").value_or(""), "Mono16") << "Mono8 cannot be had";
    // A frame rate whose time base read 0: both registers set.
    EXPECT_DOUBLE_EQ(engine.real("AcquisitionFrameRate").value_or(0), 10);

    // The range of a sensor 1280 wide.
    EXPECT_EQ(path.fitRanges(), "");
    // WidthMax is read-only to the host, so the camera's side has to fill it; 1280 is the
    // description's SensorWidth.
    EXPECT_EQ(memory.word(0x124), 1280u);
    EXPECT_EQ(memory.word(0x128), 1u);

    // PayloadSize, a read-only register, follows the frame.
    ASSERT_TRUE(engine.set("Width", "8", &why) && engine.set("Height", "4", &why)) << why;
    // Nothing in the description ties PayloadSize to Width and Height, so this has to run after
    // they change.
    EXPECT_TRUE(path.fitPayload());
    // 8 pixels by 4 lines at the 2 bytes of a Mono16 pixel: 64.
    EXPECT_EQ(engine.integer("PayloadSize").value_or(0), 8 * 4 * 2);

    // Streaming locks Width through the camera's own status bit, never the
    // host's lock; the stop puts the status back.
    path.lock();
    EXPECT_TRUE(engine.locked("Width"));
    // TLParamsLocked alone would also make the formula true, so this shows which way was taken.
    // The fallback of -1 keeps a failed read from passing as 0.
    EXPECT_EQ(engine.integer("TLParamsLocked").value_or(-1), 0);
    // Comparing the whole word shows that no status bit other than 0x10 was set.
    EXPECT_EQ(memory.word(0x108), 0x10u);
    path.unlock();
    EXPECT_FALSE(engine.locked("Width"));
    EXPECT_EQ(memory.word(0x108), 0u);
}

// No StreamPath prepares the registers here, so they still hold 0 and any write by a solver shows.
TEST(StreamPath, TheCamerasOwnRegistersOnlyWhenAskedSoAndNothingLeftHalfDone) {
    testcam::Memory memory;
    testcam::Engine engine;
    std::string why;
    ASSERT_TRUE(engine.load(&memory, kDescription, &why)) << why;
    ArvGc *gc = engine.genicam();

    // Width is the host's register: the camera does not change it.
    testcam::Solver own(gc, true);
    // Width leads through pValue to WidthReg, which the host may write (RW). A solver made with
    // true refuses such a register.
    EXPECT_FALSE(own.reach(arv_gc_get_node(gc, "Width"), testcam::Want::equal(5)));
    // The reason names the register at the end of the chain, not the feature that was asked for.
    EXPECT_NE(own.why().find("WidthReg is not the camera's own register"), std::string::npos)
        << own.why();
    EXPECT_EQ(memory.word(0x100), 0u);

    // A solution that would break what must be kept is put back.
    testcam::Solver any(gc, false);
    // The condition contradicts the goal on purpose: Mono16Available is (C >> 8) & 1, so each
    // solution needs 0x100 set in the word at 0x114, while the condition wants that word to be 0.
    any.keep([&] { return memory.word(0x114) == 0; });
    EXPECT_FALSE(any.reach(arv_gc_get_node(gc, "Mono16Available"), testcam::Want::holds(true)));
    // The failed attempt must leave the register as it was before.
    EXPECT_EQ(memory.word(0x114), 0u);
    // With the condition gone, the same solver reaches the same goal, so the condition alone was
    // what stopped it.
    any.keep(nullptr);
    EXPECT_TRUE(any.reach(arv_gc_get_node(gc, "Mono16Available"), testcam::Want::holds(true)));
    // Only the needed bit is checked, since the solver is free in the others: 0x100 and 0x1FF both
    // give 1 after the shift and mask.
    EXPECT_EQ(memory.word(0x114) & 0x100, 0x100u);
}

} // namespace
