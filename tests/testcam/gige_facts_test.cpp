// The GigE Vision facts of testcam/gige.h, each stated once here as a
// literal from its source: the GigE Vision standard (version 2.0) for the
// protocols' codes and layouts and the bootstrap registers. The bootstrap
// registers' addresses and bits are also checked where real cameras'
// descriptions map the standard features onto them (../shared/
// camera-descriptions; skipped where missing) and in our own description,
// found through the camera's own engine by the registers that writing each
// feature touches.
#include "description.h"
#include "engine.h"
#include "gige.h"

#include <arv.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

// Compares the constants of gige.h with literals in three tests, then checks in a fourth that
// camera descriptions lead to the same registers. The fourth test passes each description's text
// to checkBootstrapFeatures, which loads it into a new engine over a new memory, so nothing
// carries over from one description to the next. The comparisons use EXPECT, so one run reports
// every constant that differs. Where a later step depends on an earlier one, as with loading a
// description, ASSERT stops the function it stands in.
TEST(GigeFacts, ControlProtocol) {
    EXPECT_EQ(gige::kControlPort, 3956);
    EXPECT_EQ(gige::kCommandKey, 0x42);
    EXPECT_EQ(gige::kFlagAckRequired, 0x01);
    EXPECT_EQ(gige::kFlagExtendedIds, 0x10);
    // Each acknowledgement code listed is its command's plus one, as 0x0080 is answered by 0x0081.
    // Packet resend is the one command here without an acknowledgement beside it.
    EXPECT_EQ(gige::kDiscoveryCmd, 0x0002);
    EXPECT_EQ(gige::kDiscoveryAck, 0x0003);
    EXPECT_EQ(gige::kPacketResendCmd, 0x0040);
    EXPECT_EQ(gige::kReadRegCmd, 0x0080);
    EXPECT_EQ(gige::kReadRegAck, 0x0081);
    EXPECT_EQ(gige::kWriteRegCmd, 0x0082);
    EXPECT_EQ(gige::kWriteRegAck, 0x0083);
    EXPECT_EQ(gige::kReadMemCmd, 0x0084);
    EXPECT_EQ(gige::kReadMemAck, 0x0085);
    EXPECT_EQ(gige::kWriteMemCmd, 0x0086);
    EXPECT_EQ(gige::kWriteMemAck, 0x0087);
    EXPECT_EQ(gige::kHeaderSize, 8u);
    // With the 4 address bytes, the 8 header bytes and 28 bytes of IP and UDP headers, 536 bytes
    // of data make a packet of 576 bytes.
    EXPECT_EQ(gige::kMaxMemoryData, 536u);
    EXPECT_EQ(gige::kDiscoveryAckSize, 248u);
    // Success is zero and the failures listed below all have the top bit 0x8000 set.
    EXPECT_EQ(gige::kSuccess, 0x0000);
    EXPECT_EQ(gige::kNotImplemented, 0x8001);
    EXPECT_EQ(gige::kInvalidParameter, 0x8002);
    EXPECT_EQ(gige::kInvalidAddress, 0x8003);
    EXPECT_EQ(gige::kWriteProtect, 0x8004);
    EXPECT_EQ(gige::kBadAlignment, 0x8005);
    EXPECT_EQ(gige::kAccessDenied, 0x8006);
    EXPECT_EQ(gige::kBusy, 0x8007);
    EXPECT_EQ(gige::kError, 0x8FFF);
}

TEST(GigeFacts, BootstrapRegisters) {
    const struct {
        uint32_t ours, standard;
    } registers[] = {
        {gige::kVersion, 0x0000},
        {gige::kDeviceMode, 0x0004},
        {gige::kMacHigh, 0x0008},
        {gige::kMacLow, 0x000C},
        {gige::kIpConfigSupported, 0x0010},
        {gige::kIpConfigCurrent, 0x0014},
        {gige::kCurrentIp, 0x0024},
        {gige::kCurrentMask, 0x0034},
        {gige::kCurrentGateway, 0x0044},
        {gige::kManufacturerName, 0x0048},
        {gige::kModelName, 0x0068},
        {gige::kDeviceVersion, 0x0088},
        {gige::kManufacturerInfo, 0x00A8},
        {gige::kSerialNumber, 0x00D8},
        {gige::kUserName, 0x00E8},
        {gige::kFirstUrl, 0x0200},
        {gige::kSecondUrl, 0x0400},
        {gige::kInterfaceCount, 0x0600},
        {gige::kPersistentIp, 0x064C},
        {gige::kPersistentMask, 0x065C},
        {gige::kPersistentGateway, 0x066C},
        {gige::kMessageChannelCount, 0x0900},
        {gige::kStreamChannelCount, 0x0904},
        {gige::kGvcpCapability, 0x0934},
        {gige::kHeartbeatTimeout, 0x0938},
        {gige::kTimestampFrequencyHigh, 0x093C},
        {gige::kTimestampFrequencyLow, 0x0940},
        {gige::kTimestampControl, 0x0944},
        {gige::kTimestampValueHigh, 0x0948},
        {gige::kTimestampValueLow, 0x094C},
        {gige::kGvcpConfiguration, 0x0954},
        {gige::kGvspConfiguration, 0x0960},
        {gige::kControlPrivilege, 0x0A00},
        {gige::kStreamPort, 0x0D00},
        {gige::kStreamPacketSize, 0x0D04},
        {gige::kStreamPacketDelay, 0x0D08},
        {gige::kStreamDestination, 0x0D18},
        {gige::kStreamSourcePort, 0x0D1C},
        {gige::kStreamCapability, 0x0D20},
        {gige::kStreamConfiguration, 0x0D24},
    };
    // Every row fails on this same line and without the constant's name, so the standard address
    // printed in the failure is what identifies the row.
    for (const auto &r : registers)
        EXPECT_EQ(r.ours, r.standard);
    EXPECT_EQ(gige::kPrivilegeExclusive, 0x1u);
    EXPECT_EQ(gige::kPrivilegeControl, 0x2u);
    // The standard counts bits from the most significant one: bit 0 is 0x80000000, and packet
    // resend, bit 29, is 1 << (31 - 29) = 0x4.
    EXPECT_EQ(gige::kCapabilityUserName, 0x80000000u);
    EXPECT_EQ(gige::kCapabilitySerial, 0x40000000u);
    EXPECT_EQ(gige::kCapabilityHeartbeatDisable, 0x20000000u);
    EXPECT_EQ(gige::kCapabilityPacketResend, 0x4u);
    EXPECT_EQ(gige::kCapabilityWriteMemory, 0x2u);
    EXPECT_EQ(gige::kCapabilityConcatenation, 0x1u);
    EXPECT_EQ(gige::kGvspExtendedIds, 0x40000000u);
    // The two flags share the register with the size, so a reader must mask: 0xC0002024 & 0xFFFF
    // is 0x2024, a packet of 8228 bytes with both flags set.
    EXPECT_EQ(gige::kPacketSizeFireTest, 0x80000000u);
    EXPECT_EQ(gige::kPacketSizeDoNotFragment, 0x40000000u);
    EXPECT_EQ(gige::kPacketSizeMask, 0xFFFFu);
    EXPECT_EQ(gige::kTimestampLatch, 0x2u);
}

TEST(GigeFacts, StreamProtocol) {
    EXPECT_EQ(gige::kFormatLeader, 1);
    EXPECT_EQ(gige::kFormatTrailer, 2);
    EXPECT_EQ(gige::kFormatPayload, 3);
    // This flag shares a byte with the packet format, so a leader with extended ids carries 0x80 |
    // 1 = 0x81.
    EXPECT_EQ(gige::kFormatExtendedIds, 0x80);
    EXPECT_EQ(gige::kPayloadImage, 0x0001);
    // 20 bytes of IP header and 8 of UDP. The stream packet size counts them too: 8228 - 28 - 8
    // leaves 8192 bytes of image in a packet.
    EXPECT_EQ(gige::kIpUdpHeaders, 28u);
    EXPECT_EQ(gige::kStreamHeader, 8u);
    // 12 bytes more than the short header: a 64-bit block id and a 32-bit packet id follow it.
    EXPECT_EQ(gige::kStreamHeaderExtended, 20u);
    EXPECT_EQ(gige::kImageLeaderSize, 36u);
    EXPECT_EQ(gige::kImageTrailerSize, 8u);
    // Pixel formats of our description, as Aravis names them.
    EXPECT_EQ(ARV_PIXEL_FORMAT_MONO_8, 0x01080001u);
    // The second byte gives the bits a pixel takes up: 0x0C is 12 here, 0x10 is 16 below.
    EXPECT_EQ(ARV_PIXEL_FORMAT_MONO_12_PACKED, 0x010C0006u);
    EXPECT_EQ(ARV_PIXEL_FORMAT_MONO_16, 0x01100007u);
}

// The standard features over the bootstrap registers, in a description:
// each feature's register as the camera's engine finds it.
void checkBootstrapFeatures(const std::string &xml, const char *what) {
    // Declared before the engine, which is given its address, so it is destroyed after it.
    testcam::Memory memory;
    memory.hold(0, 0xA000);
    testcam::Engine engine;
    std::string why;
    // A failure here returns from this helper only; the calling test goes on to its next
    // description.
    ASSERT_TRUE(engine.load(&memory, xml, &why)) << what << ": " << why;
    const struct {
        const char *feature;
        uint32_t address;
    } features[] = {
        {"GevSCPHostPort", gige::kStreamPort},
        {"GevSCPSPacketSize", gige::kStreamPacketSize},
        {"GevSCDA", gige::kStreamDestination},
        {"GevHeartbeatTimeout", gige::kHeartbeatTimeout},
        {"GevGVSPExtendedIDMode", gige::kGvspConfiguration},
    };
    for (const auto &f : features) {
        auto registers = engine.featureRegisters(f.feature);
        // Not in this description, or kept in the maker's own registers.
        if (registers.empty() || registers.front() >= 0xA000) continue;
        EXPECT_EQ(registers.front(), f.address) << what << ": " << f.feature;
    }
    // Extended ids: the bit that turning the feature on sets.
    memory.setWord(gige::kGvspConfiguration, 0);
    // The feature may be an enumeration with an entry On or a boolean, so the second text is tried
    // only when the first is refused. If both are, the description has no such switch to check.
    if (engine.set("GevGVSPExtendedIDMode", "On", &why) ||
        engine.set("GevGVSPExtendedIDMode", "true", &why)) {
        // The whole word is compared and it was cleared just before, so a feature that set some
        // other bit as well would fail too.
        EXPECT_EQ(memory.word(gige::kGvspConfiguration), gige::kGvspExtendedIds) << what;
    }
}

TEST(GigeFacts, DescriptionsPutTheStandardFeaturesThere) {
    checkBootstrapFeatures(testcam::defaultDescription(), "our description");
    for (const char *name : {"Basler_a2A2600-20gmBAS.xml.gz", "TeledyneDALSA_ShadoBox.xml.gz",
                             "FLIR_BFS-PGE-23S6C.xml.gz"}) {
        std::string path = std::string(QORA_CAMERA_DESCRIPTIONS) + "/" + name, xml, why;
        // A missing file skips this one name and not the test, so the remaining files are still
        // checked.
        if (access(path.c_str(), R_OK) != 0) {
            std::printf("skipped %s: not in %s\n", name, QORA_CAMERA_DESCRIPTIONS);
            continue;
        }
        // A file that is there but cannot be read ends the test, and the names after it are not
        // tried.
        ASSERT_TRUE(testcam::readDescription(path, &xml, &why)) << why;
        checkBootstrapFeatures(xml, name);
    }
}

} // namespace
