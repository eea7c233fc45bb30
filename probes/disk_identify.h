// Portable half of the disk identity probe: the request bytes of the four device-control
// methods, their acceptance tests, and the conversion of ATA IDENTIFY data and of the
// storage device descriptor into the three identity texts. No platform headers here; the
// Windows half (disk_probe.cpp) opens the devices, sends what is built here and hands the
// replies back.
//
// All layouts are byte-packed and little-endian, as the platform lays them out. The
// structures below exist to name the offsets; the code reads and writes caller buffers
// through those offsets, never through casts of unaligned memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// ---- Control codes --------------------------------------------------------------------
constexpr uint32_t kSmartGetVersion = 0x74080;
constexpr uint32_t kSmartRcvDriveData = 0x7C088;
constexpr uint32_t kIoctlScsiMiniport = 0x4D008;
constexpr uint32_t kIoctlScsiMiniportIdentify = 0x1B0501;  // carried inside the SCSI request
constexpr uint32_t kIoctlStorageQueryProperty = 0x2D1400;

// ATA commands.
constexpr uint8_t kAtaIdentifyDevice = 0xEC;
constexpr uint8_t kAtaIdentifyPacketDevice = 0xA1;

constexpr int kDiskDeviceCount = 16;  // device numbers 0..15 of every method
constexpr size_t kAtaIdentifySize = 512;

// ---- Layouts --------------------------------------------------------------------------
#pragma pack(push, 1)
struct DiskIdeRegs {
  uint8_t featuresReg;
  uint8_t sectorCountReg;
  uint8_t sectorNumberReg;
  uint8_t cylLowReg;
  uint8_t cylHighReg;
  uint8_t driveHeadReg;
  uint8_t commandReg;
  uint8_t reserved;
};
// SENDCMDINPARAMS: the request of SMART_RCV_DRIVE_DATA.
struct DiskSendCmdInParams {
  uint32_t bufferSize;
  DiskIdeRegs driveRegs;
  uint8_t driveNumber;
  uint8_t reserved[3];
  uint32_t reserved2[4];
  uint8_t buffer[1];
};
// SENDCMDOUTPARAMS: the reply header; the IDENTIFY data follows it.
struct DiskSendCmdOutParams {
  uint32_t bufferSize;
  uint8_t driverError;
  uint8_t ideError;
  uint8_t reserved[2];
  uint32_t reserved2[2];
  uint8_t buffer[1];
};
// GETVERSIONINPARAMS: the reply of SMART_GET_VERSION.
struct DiskGetVersionInParams {
  uint8_t version;
  uint8_t revision;
  uint8_t reserved;
  uint8_t ideDeviceMap;
  uint32_t capabilities;
  uint32_t reserved2[4];
};
// SRB_IO_CONTROL: the header of an IOCTL_SCSI_MINIPORT request.
struct DiskSrbIoControl {
  uint32_t headerLength;
  uint8_t signature[8];
  uint32_t timeout;
  uint32_t controlCode;
  uint32_t returnCode;
  uint32_t length;
};
// STORAGE_PROPERTY_QUERY (AdditionalParameters padded to the structure's 4-byte size).
struct DiskStoragePropertyQuery {
  uint32_t propertyId;
  uint32_t queryType;
  uint8_t additionalParameters[4];
};
// STORAGE_DEVICE_DESCRIPTOR, the reply of IOCTL_STORAGE_QUERY_PROPERTY.
struct DiskStorageDeviceDescriptor {
  uint32_t version;
  uint32_t size;
  uint8_t deviceType;
  uint8_t deviceTypeModifier;
  uint8_t removableMedia;
  uint8_t commandQueueing;
  uint32_t vendorIdOffset;
  uint32_t productIdOffset;
  uint32_t productRevisionOffset;
  uint32_t serialNumberOffset;
  uint32_t busType;
  uint32_t rawPropertiesLength;
  uint8_t rawDeviceProperties[1];
};
#pragma pack(pop)

static_assert(sizeof(DiskIdeRegs) == 8, "IDEREGS");
static_assert(sizeof(DiskSendCmdInParams) == 33, "SENDCMDINPARAMS");
static_assert(offsetof(DiskSendCmdInParams, driveRegs) + offsetof(DiskIdeRegs, commandReg) == 10,
              "bCommandReg");
static_assert(offsetof(DiskSendCmdInParams, driveNumber) == 12, "bDriveNumber");
static_assert(sizeof(DiskSendCmdOutParams) == 17, "SENDCMDOUTPARAMS");
static_assert(offsetof(DiskSendCmdOutParams, buffer) == 16, "IDENTIFY data of a SMART reply");
static_assert(sizeof(DiskGetVersionInParams) == 24, "GETVERSIONINPARAMS");
static_assert(offsetof(DiskGetVersionInParams, ideDeviceMap) == 3, "bIDEDeviceMap");
static_assert(sizeof(DiskSrbIoControl) == 28, "SRB_IO_CONTROL");
static_assert(sizeof(DiskStoragePropertyQuery) == 12, "STORAGE_PROPERTY_QUERY");
static_assert(offsetof(DiskStorageDeviceDescriptor, productIdOffset) == 16, "ProductIdOffset");
static_assert(offsetof(DiskStorageDeviceDescriptor, productRevisionOffset) == 20, "ProductRevisionOffset");
static_assert(offsetof(DiskStorageDeviceDescriptor, serialNumberOffset) == 24, "SerialNumberOffset");

// ---- Exchange sizes -------------------------------------------------------------------
// Method 1 (and the version query of method 4).
constexpr size_t kSmartVersionReplySize = sizeof(DiskGetVersionInParams);         // 24
constexpr size_t kSmartRequestSize = sizeof(DiskSendCmdInParams);                 // 33
constexpr size_t kSmartRequestSent = kSmartRequestSize - 1;                       // 32
constexpr size_t kSmartReplySize = offsetof(DiskSendCmdOutParams, buffer) + kAtaIdentifySize;  // 528
constexpr size_t kSmartIdentifyOffset = offsetof(DiskSendCmdOutParams, buffer);   // 16
// Method 2: one buffer for request and reply.
constexpr size_t kMiniportBufferSize = sizeof(DiskSrbIoControl) + sizeof(DiskSendCmdOutParams) + kAtaIdentifySize;  // 557
constexpr size_t kMiniportRequestSent = sizeof(DiskSrbIoControl) + 32;           // 60
constexpr size_t kMiniportIdentifyOffset = sizeof(DiskSrbIoControl) + kSmartIdentifyOffset;  // 44
// Method 3.
constexpr size_t kStorageQuerySize = sizeof(DiskStoragePropertyQuery);            // 12
constexpr size_t kDescriptorReplySize = 2048;
constexpr size_t kDescriptorTextSize = 256;
// Method 4: one heap buffer for request and reply.
constexpr size_t kCommandOnlyBufferSize = kSmartRequestSize + kAtaIdentifySize;   // 545
constexpr size_t kCommandOnlyRequestSent = kSmartRequestSize;                     // 33

static_assert(kSmartReplySize == 528 && kMiniportBufferSize == 557 && kMiniportRequestSent == 60 &&
                  kMiniportIdentifyOffset == 44 && kCommandOnlyBufferSize == 545,
              "exchange sizes");

// ---- Method 1 -------------------------------------------------------------------------
// 0xA1 (IDENTIFY PACKET DEVICE) when bit device+4 of the version reply's device map is set,
// 0xEC (IDENTIFY DEVICE) otherwise.
uint8_t SmartIdentifyCommand(uint8_t ideDeviceMap, int device);
// Fills the named fields of a zero-filled 33-byte SENDCMDINPARAMS for device 0..15.
void BuildSmartIdentifyRequest(unsigned char* request, int device, uint8_t command);
// A SMART IDENTIFY reply (methods 1 and 4) is accepted when its cBufferSize exceeds 46.
bool SmartReplyAccepted(const unsigned char* reply);

// ---- Method 2 -------------------------------------------------------------------------
// Fills a zero-filled 557-byte buffer with the SRB_IO_CONTROL header and the IDENTIFY
// request for drive 0 or 1 of the port.
void BuildMiniportIdentifyRequest(unsigned char* buffer, int drive);
// Accepted when byte 54 of the IDENTIFY data (second character of the model) is not zero.
bool MiniportReplyAccepted(const unsigned char* buffer);

// ---- Method 4 -------------------------------------------------------------------------
// Sets only the command register of a zero-filled 545-byte buffer.
void BuildSmartCommandOnlyRequest(unsigned char* buffer);

// ---- Texts ----------------------------------------------------------------------------
// The text of IDENTIFY words first..last (each word high byte first), every byte kept,
// trailing 0x20 bytes removed. An empty text for a range outside words 0..255.
std::string AtaWordsToText(const unsigned char* identify, int firstWord, int lastWord);
// Serial number (words 10-19), model number (27-46), firmware revision (23-26).
void SetIdentityFromAta(const unsigned char* identify, std::string& serial, std::string& model,
                        std::string& firmware);

// Decodes the descriptor text at `offset` into the zero-filled 256-byte `text`, in place:
// hexadecimal when it reads as hexadecimal pairs of printable bytes, else a raw copy of
// printable bytes; byte pairs flipped when asked (the serial number); blanks trimmed.
void DecodeDescriptorText(const unsigned char* reply, size_t replySize, int32_t offset, bool flip,
                          unsigned char* text);
// Method 3's reading of a STORAGE_DEVICE_DESCRIPTOR reply: decodes model, firmware and
// serial; true (and the three texts replaced) when byte 0 or byte 19 of the decoded serial
// buffer is a letter or digit.
bool DecodeStorageDescriptor(const unsigned char* reply, size_t replySize, std::string& serial,
                             std::string& model, std::string& firmware);
