// The GigE Vision facts the test camera speaks: the control protocol's
// commands and status codes, the bootstrap registers, the stream protocol's
// packet formats. Each is checked against its source by
// tests/testcam/gige_facts_test.cpp.
#pragma once

#include <cstdint>

namespace gige {

// Control protocol (GVCP), UDP.
constexpr uint16_t kControlPort = 3956;
constexpr uint8_t kCommandKey = 0x42;      // first byte of every command
constexpr uint8_t kFlagAckRequired = 0x01; // command header flags
constexpr uint8_t kFlagExtendedIds = 0x10; // a packet resend naming a 64-bit block id
constexpr uint16_t kDiscoveryCmd = 0x0002, kDiscoveryAck = 0x0003;
constexpr uint16_t kPacketResendCmd = 0x0040; // never acknowledged
constexpr uint16_t kReadRegCmd = 0x0080, kReadRegAck = 0x0081;
constexpr uint16_t kWriteRegCmd = 0x0082, kWriteRegAck = 0x0083;
constexpr uint16_t kReadMemCmd = 0x0084, kReadMemAck = 0x0085;
constexpr uint16_t kWriteMemCmd = 0x0086, kWriteMemAck = 0x0087;
// "Not done yet": reserved 16 bits, then the time to completion in ms.
constexpr uint16_t kPendingAck = 0x0089;
constexpr size_t kHeaderSize = 8;          // of a command and of an acknowledgement
constexpr size_t kMaxMemoryData = 536;     // bytes of one memory read or write
constexpr size_t kDiscoveryAckSize = 0xF8; // the bootstrap block from 0 on

// Status codes of an acknowledgement.
constexpr uint16_t kSuccess = 0x0000;
constexpr uint16_t kNotImplemented = 0x8001;
constexpr uint16_t kInvalidParameter = 0x8002;
constexpr uint16_t kInvalidAddress = 0x8003;
constexpr uint16_t kWriteProtect = 0x8004;
constexpr uint16_t kBadAlignment = 0x8005;
constexpr uint16_t kAccessDenied = 0x8006;
constexpr uint16_t kBusy = 0x8007;
constexpr uint16_t kError = 0x8FFF;

// Bootstrap registers.
constexpr uint32_t kVersion = 0x0000;
constexpr uint32_t kDeviceMode = 0x0004;
constexpr uint32_t kMacHigh = 0x0008, kMacLow = 0x000C;
constexpr uint32_t kIpConfigSupported = 0x0010, kIpConfigCurrent = 0x0014;
constexpr uint32_t kCurrentIp = 0x0024, kCurrentMask = 0x0034, kCurrentGateway = 0x0044;
constexpr uint32_t kManufacturerName = 0x0048; // 32 bytes
constexpr uint32_t kModelName = 0x0068;        // 32 bytes
constexpr uint32_t kDeviceVersion = 0x0088;    // 32 bytes
constexpr uint32_t kManufacturerInfo = 0x00A8; // 48 bytes
constexpr uint32_t kSerialNumber = 0x00D8;     // 16 bytes
constexpr uint32_t kUserName = 0x00E8;         // 16 bytes
constexpr uint32_t kFirstUrl = 0x0200;         // 512 bytes
constexpr uint32_t kSecondUrl = 0x0400;        // 512 bytes
constexpr uint32_t kInterfaceCount = 0x0600;
constexpr uint32_t kPersistentIp = 0x064C, kPersistentMask = 0x065C, kPersistentGateway = 0x066C;
constexpr uint32_t kMessageChannelCount = 0x0900, kStreamChannelCount = 0x0904;
constexpr uint32_t kGvcpCapability = 0x0934;
constexpr uint32_t kHeartbeatTimeout = 0x0938; // milliseconds
constexpr uint32_t kTimestampFrequencyHigh = 0x093C, kTimestampFrequencyLow = 0x0940;
constexpr uint32_t kTimestampControl = 0x0944; // bit 0x2 latches the value
constexpr uint32_t kTimestampValueHigh = 0x0948, kTimestampValueLow = 0x094C;
constexpr uint32_t kGvcpConfiguration = 0x0954;
constexpr uint32_t kGvspConfiguration = 0x0960; // bit 0x40000000: 64-bit block ids
constexpr uint32_t kControlPrivilege = 0x0A00;  // CCP
constexpr uint32_t kStreamPort = 0x0D00;        // SCP0: host port in the low 16 bits
constexpr uint32_t kStreamPacketSize = 0x0D04;  // SCPS0
constexpr uint32_t kStreamPacketDelay = 0x0D08; // SCPD0
constexpr uint32_t kStreamDestination = 0x0D18; // SCDA0
constexpr uint32_t kStreamSourcePort = 0x0D1C;  // SCSP0
constexpr uint32_t kStreamCapability = 0x0D20;  // SCC0
constexpr uint32_t kStreamConfiguration = 0x0D24;

// Bits of the registers above.
constexpr uint32_t kPrivilegeExclusive = 0x1, kPrivilegeControl = 0x2;
constexpr uint32_t kCapabilityUserName = 0x80000000, kCapabilitySerial = 0x40000000;
constexpr uint32_t kCapabilityHeartbeatDisable = 0x20000000;
constexpr uint32_t kCapabilityPacketResend = 0x4, kCapabilityWriteMemory = 0x2;
constexpr uint32_t kCapabilityConcatenation = 0x1;
constexpr uint32_t kGvspExtendedIds = 0x40000000;
constexpr uint32_t kPacketSizeFireTest = 0x80000000, kPacketSizeDoNotFragment = 0x40000000;
constexpr uint32_t kPacketSizeMask = 0xFFFF;
constexpr uint32_t kTimestampLatch = 0x2;

// Stream protocol (GVSP). A packet size counts the IP and UDP headers too.
constexpr uint8_t kFormatLeader = 1, kFormatTrailer = 2, kFormatPayload = 3;
constexpr uint8_t kFormatExtendedIds = 0x80; // the flag in the format byte
constexpr uint16_t kPayloadImage = 0x0001;
// The first payload type after those Aravis 0.8 names (its arvbuffer.h ends
// at multi-part, 0x000A).
constexpr uint16_t kPayloadUnknownToAravis = 0x000B;
constexpr size_t kIpUdpHeaders = 20 + 8;
constexpr size_t kStreamHeader = 8, kStreamHeaderExtended = 20;
constexpr size_t kImageLeaderSize = 36, kImageTrailerSize = 8; // after the header

} // namespace gige
