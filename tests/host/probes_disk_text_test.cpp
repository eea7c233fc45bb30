// Text conversions of the disk identity probe: ATA IDENTIFY words, the storage device
// descriptor's texts and method 3's acceptance test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probes/disk_identify.h"

namespace {

using Bytes = std::string;  // byte strings that may hold zero bytes

// Stores `text` into IDENTIFY words from `firstWord` on as a drive does: two characters per
// word, the first in the high byte.
void PutAtaText(unsigned char* identify, int firstWord, const Bytes& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t word = firstWord + i / 2;
    identify[2 * word + (i % 2 == 0 ? 1 : 0)] = static_cast<unsigned char>(text[i]);
  }
}

TEST(AtaWordsToText, KeepsEveryByteAndTrimsOnlyTrailingBlanks) {
  struct Case {
    const char* what;
    Bytes field;  // 20 bytes of words 10..19
    Bytes text;
  } cases[] = {
      {"two leading blanks, eight characters, ten trailing blanks", Bytes("  W3D7A1X9") + Bytes(10, ' '),
       "  W3D7A1X9"},
      {"serial padded with zero bytes keeps them and the blanks before them",
       Bytes("S3Z9NB0K  ") + Bytes(10, '\0'), Bytes("S3Z9NB0K  ") + Bytes(10, '\0')},
      {"a field of blanks only is empty", Bytes(20, ' '), ""},
      {"bytes of every value are kept", Bytes("\x01\xff\x7f\x80 A") + Bytes(14, ' '), "\x01\xff\x7f\x80 A"},
      {"all twenty characters", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.field.size(), 20u);
    unsigned char identify[kAtaIdentifySize] = {};
    PutAtaText(identify, 10, c.field);
    EXPECT_EQ(AtaWordsToText(identify, 10, 19), c.text);
  }
}

TEST(AtaWordsToText, HighByteOfEachWordFirst) {
  unsigned char identify[kAtaIdentifySize] = {};
  identify[2 * 5] = 'b';  // low byte of word 5
  identify[2 * 5 + 1] = 'a';
  identify[2 * 6] = 'd';
  identify[2 * 6 + 1] = 'c';
  EXPECT_EQ(AtaWordsToText(identify, 5, 6), "abcd");
  EXPECT_EQ(AtaWordsToText(identify, 6, 6), "cd");
  // Word 255 is the last one; ranges past it or reversed give nothing.
  identify[511] = 'Z';
  EXPECT_EQ(AtaWordsToText(identify, 255, 255), Bytes("Z\0", 2));
  EXPECT_EQ(AtaWordsToText(identify, 250, 256), "");
  EXPECT_EQ(AtaWordsToText(identify, 6, 5), "");
}

TEST(AtaWordsToText, IdentityFieldsComeFromTheirWords) {
  unsigned char identify[kAtaIdentifySize];
  std::memset(identify, 0x20, sizeof(identify));
  PutAtaText(identify, 10, "SERIAL-0123456789XYZ");
  PutAtaText(identify, 23, "FW1.02  ");
  PutAtaText(identify, 27, "ACME DISK 5000");
  std::string serial, model, firmware;
  SetIdentityFromAta(identify, serial, model, firmware);
  EXPECT_EQ(serial, "SERIAL-0123456789XYZ");
  EXPECT_EQ(firmware, "FW1.02");
  EXPECT_EQ(model, "ACME DISK 5000");
}

// A reply of exactly `size` bytes, so that AddressSanitizer sees any read past it, with
// `source` and its terminating zero at `offset`.
std::vector<unsigned char> ReplyWith(size_t offset, const Bytes& source, size_t size = kDescriptorReplySize) {
  std::vector<unsigned char> reply(size, 0);
  std::memcpy(reply.data() + offset, source.data(), source.size());
  return reply;
}

// Decodes into an exactly sized heap buffer and returns all 256 bytes of it.
Bytes Decode(const std::vector<unsigned char>& reply, int32_t offset, bool flip) {
  std::vector<unsigned char> text(kDescriptorTextSize, 0);
  DecodeDescriptorText(reply.data(), reply.size(), offset, flip, text.data());
  return Bytes(reinterpret_cast<const char*>(text.data()), text.size());
}

Bytes UpToZero(const Bytes& buffer) { return buffer.substr(0, buffer.find('\0')); }

TEST(DecodeDescriptorText, WorkedExamplesAndRules) {
  struct Case {
    const char* what;
    Bytes source;
    bool flip;
    Bytes text;
  } cases[] = {
      {"hexadecimal, flipped", "31423344", true, "B1D3"},
      {"lowered 'q' abandons the attempt; raw copy, flipped", "QX-123", true, "XQ1-32"},
      {"0xAB is not printable; raw copy, odd length loses its last character", "ABCDEFG", true, "BADCFE"},
      {"hexadecimal blanks are kept by the trim", "20202020", true, "    "},
      {"the same without flip", "20202020", false, "    "},
      {"leading blanks decode to a zero byte, then 'Z' abandons; raw copy trimmed", "  ZX500 DISK  ", false,
       "ZX500 DISK"},
      {"a decoded zero byte ends the text", "0041424344", true, "A"},
      {"upper-case hexadecimal digits", "4A4b", false, "JK"},
      {"white space inside reads as '0'", "4 4\t", false, "@@"},  // 0x40 0x40
      {"a pending single digit is dropped", "41424", false, "AB"},
      {"odd hexadecimal length flipped", "414243", true, "BA"},
      {"a pair that is not printable falls back to the raw copy", "417F", false, "417F"},
      {"a byte that is not printable empties the text", "AB\x01" "CD", false, ""},
      {"a byte above 0x7E empties the text", "AB\x80", false, ""},
      {"trim of blanks around a raw text", "  x-y   ", false, "x-y"},
      {"a tab is not printable: empty", "\tx-y", false, ""},
      {"inner blanks stay", "Q  R", false, "Q  R"},
      {"empty source", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = ReplyWith(100, c.source);
    EXPECT_EQ(UpToZero(Decode(reply, 100, c.flip)), c.text);
  }
}

TEST(DecodeDescriptorText, WorksInPlaceAndLeavesBytesBehindTheTerminator) {
  // '0041424344': 0, 'A', 'B', 'C', 'D' flipped pairwise with the terminator.
  const Bytes decoded = Decode(ReplyWith(64, "0041424344"), 64, true);
  EXPECT_EQ(decoded.substr(0, 7), Bytes("A\0CB\0D\0", 7));

  // 21 printable characters and 0x01: empty text, the copied characters stay behind it.
  const Bytes emptied = Decode(ReplyWith(64, "QRSTUVWXYZ-abcdefghij\x01"), 64, true);
  EXPECT_EQ(emptied[0], '\0');
  EXPECT_EQ(emptied.substr(1, 20), "RSTUVWXYZ-abcdefghij");

  // The trim moves the text to the front and leaves its old tail behind the new zero.
  const Bytes trimmed = Decode(ReplyWith(64, "  AB"), 64, false);
  EXPECT_EQ(trimmed.substr(0, 5), Bytes("AB\0B\0", 5));
}

TEST(DecodeDescriptorText, OffsetsAndSourcesOutsideTheReplyGiveTheEmptyText) {
  const auto reply = ReplyWith(100, "DISK");
  struct Case {
    const char* what;
    int32_t offset;
  } cases[] = {
      {"zero", 0},
      {"negative", -5},
      {"largest negative", INT32_MIN},
      {"at the end", static_cast<int32_t>(kDescriptorReplySize)},
      {"past the end", static_cast<int32_t>(kDescriptorReplySize) + 100},
      {"largest", INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(reply, c.offset, true), Bytes(kDescriptorTextSize, '\0'));
  }

  // A source that runs to the end of the reply without a zero.
  std::vector<unsigned char> unterminated(kDescriptorReplySize, 'A');
  EXPECT_EQ(Decode(unterminated, 2000, false), Bytes(kDescriptorTextSize, '\0'));
  // One that ends with the last byte of the reply is read.
  auto lastByte = ReplyWith(kDescriptorReplySize - 4, "XYZ");
  EXPECT_EQ(UpToZero(Decode(lastByte, kDescriptorReplySize - 4, false)), "XYZ");
}

TEST(DecodeDescriptorText, LongTextsAreCutTo255Bytes) {
  struct Case {
    const char* what;
    Bytes source;
    bool flip;
    Bytes text;
  } cases[] = {
      {"raw copy of 1000 characters", Bytes(1000, 'x'), false, Bytes(255, 'x')},
      {"hexadecimal of 600 bytes", [] {
         Bytes s;
         for (int i = 0; i < 600; ++i) s += "41";
         return s;
       }(), false, Bytes(255, 'A')},
      {"cut text flipped: 255 is odd, its last character goes", Bytes(300, 'y') + "z", true, Bytes(254, 'y')},
      {"exactly 255 characters", Bytes(255, 'w'), false, Bytes(255, 'w')},
      {"the hexadecimal choice still sees the whole source", [] {
         Bytes s;
         for (int i = 0; i < 300; ++i) s += "42";
         return s + "G";  // abandons after 300 decoded bytes: raw copy
       }(), false, [] {
         Bytes s;
         for (int i = 0; i < 128; ++i) s += "42";
         return s.substr(0, 255);
       }()},
      {"a byte that is not printable far behind the cut still empties the text",
       Bytes(900, 'v') + "\x02", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = ReplyWith(40, c.source);
    const Bytes buffer = Decode(reply, 40, c.flip);
    EXPECT_EQ(UpToZero(buffer), c.text);
  }
}

// A STORAGE_DEVICE_DESCRIPTOR reply with the product at 100, the revision at 200 and the
// serial at 300 (an offset of 0 for a missing text).
std::vector<unsigned char> Descriptor(const Bytes& model, const Bytes& firmware, const Bytes* serial) {
  std::vector<unsigned char> reply(kDescriptorReplySize, 0);
  auto put = [&](size_t field, uint32_t offset, const Bytes& text) {
    for (int i = 0; i < 4; ++i) reply[field + i] = static_cast<unsigned char>(offset >> (8 * i));
    std::memcpy(reply.data() + offset, text.data(), text.size());
  };
  put(12, 50, "VENDOR");
  put(16, 100, model);
  put(20, 200, firmware);
  if (serial) put(24, 300, *serial);
  return reply;
}

TEST(DecodeStorageDescriptor, AcceptsBySerialBytes0And19) {
  struct Case {
    const char* what;
    Bytes serial;
    bool accepted;
    Bytes serialText;
  } cases[] = {
      {"hexadecimal serial, flipped", "3142334435363738", true, "B1D36587"},
      {"short serial whose first byte after the flip is a digit", "A1-B", true, "1AB-"},
      {"short serial whose first byte is not a letter or digit", "a-bc", false, ""},
      {"short hexadecimal serial decoding to punctuation first", "412d", false, ""},
      {"21 printable then 0x01: empty serial, byte 19 still a copied letter", "-.-.-.-.-.-.-.-.-.-X-\x01", true,
       ""},
      {"the same with punctuation at byte 19", "ABCDEFGHIJKLMNOPQRS--\x01", false, ""},
      {"long serial whose byte 19 is a letter", "-.-.-.-.-.-.-.-.-.X-", true, ".-.-.-.-.-.-.-.-.--X"},
      {"serial of blanks only", "    ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = Descriptor("ZX500 DISK", "1.0A", &c.serial);
    std::string serial = "old serial", model = "old model", firmware = "old firmware";
    EXPECT_EQ(DecodeStorageDescriptor(reply.data(), reply.size(), serial, model, firmware), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(serial, c.serialText);
      EXPECT_EQ(model, "ZX500 DISK");
      EXPECT_EQ(firmware, "1.0A");
    } else {
      EXPECT_EQ(serial, "old serial");
      EXPECT_EQ(model, "old model");
      EXPECT_EQ(firmware, "old firmware");
    }
  }
}

TEST(DecodeStorageDescriptor, SerialOffsetZeroIsRejected) {
  const auto reply = Descriptor("MODEL", "FW", nullptr);
  std::string serial, model, firmware;
  EXPECT_FALSE(DecodeStorageDescriptor(reply.data(), reply.size(), serial, model, firmware));
}

TEST(DecodeStorageDescriptor, ModelAndFirmwareAreNotFlippedAndMayBeHexadecimal) {
  const Bytes serial = "WD-123";
  const auto reply = Descriptor("20202020", "41424344", &serial);
  std::string s, model, firmware;
  ASSERT_TRUE(DecodeStorageDescriptor(reply.data(), reply.size(), s, model, firmware));
  EXPECT_EQ(model, "    ");
  EXPECT_EQ(firmware, "ABCD");
  EXPECT_EQ(s, "DW1-32");
}

}  // namespace
