// Mach-O files written by the test: fat and thin, with UUIDs, version commands, dylibs and
// sections.

#include "quenda/crashnest/qcr_macho.h"

#include <fstream>

#include <gtest/gtest.h>

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_byte_utilities.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using Bytes8 = std::vector<std::uint8_t>;

// Appends v as four bytes, least significant first; every field of a thin slice is written this
// way, to match the 64-bit little-endian magic it starts with.
void putLittle32(Bytes8& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Appends v most significant byte first, because the fat header and its per-slice records are
// big-endian.
void putBig32(Bytes8& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes the low word and then the high word, which gives an eight-byte little-endian value.
void putLittle64(Bytes8& out, std::uint64_t v) {
  putLittle32(out, static_cast<std::uint32_t>(v));
  putLittle32(out, static_cast<std::uint32_t>(v >> 32));
}
// Always writes exactly 16 bytes and zero-pads short names; a name of 16 or more bytes is cut off
// with no terminating zero.
void putName16(Bytes8& out, const std::string& name) {
  for (std::size_t i = 0; i < 16; ++i) out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
}

// uuid_seed is the first of sixteen consecutive UUID bytes (0x10 gives 10 11 … 1f). version_word
// and sdk_word pack major.minor.patch as 16/8/8 bits, so 0x000A0F02 reads back as 10.15.2 and
// 0x000C0304 as 12.3.4.
struct SliceLayout {
  std::uint32_t cputype;
  std::uint32_t cpusubtype;
  std::uint8_t uuid_seed;
  std::uint32_t version_word;
  std::uint32_t sdk_word;
  std::string dylib;
};

// A 64-bit little-endian slice: LC_UUID, LC_VERSION_MIN_MACOSX, LC_LOAD_DYLIB and one
// LC_SEGMENT_64 "__TEXT" with the section "__eh_frame".
Bytes8 thinSlice(const SliceLayout& layout) {
  // The load commands are built on their own first, so that their total byte count can go into the
  // header's sizeofcmds field below.
  Bytes8 commands;
  putLittle32(commands, kQCRLoadCommandUUID);
  // cmdsize is 24: the 8-byte command header plus the 16 UUID bytes. The seed byte addition wraps
  // for seeds above 0xF0.
  putLittle32(commands, 24);
  for (int i = 0; i < 16; ++i) commands.push_back(static_cast<std::uint8_t>(layout.uuid_seed + i));
  putLittle32(commands, kQCRLoadCommandVersionMinMacOSX);
  // cmdsize is 16: the cmd and cmdsize words plus the packed version and SDK words.
  putLittle32(commands, 16);
  putLittle32(commands, layout.version_word);
  putLittle32(commands, layout.sdk_word);
  // Rounds the 24 fixed bytes plus the path and its NUL up to a multiple of 8. For example,
  // "/usr/lib/libSystem.B.dylib" gives 24+27=51, which rounds to 56, and "/usr/lib/libc++.1.dylib"
  // gives 24+24=48, which stays 48.
  const std::uint32_t dylib_size = static_cast<std::uint32_t>((24 + layout.dylib.size() + 1 + 7) / 8 * 8);
  putLittle32(commands, kQCRLoadCommandLoadDylib);
  putLittle32(commands, dylib_size);
  // The path offset is 24, so the name follows the fixed fields directly. It is followed by a
  // timestamp of 2 and current and compatibility versions of 0x10000.
  putLittle32(commands, 24);
  putLittle32(commands, 2);
  putLittle32(commands, 0x10000);
  putLittle32(commands, 0x10000);
  // Writes the path bytes and then zeros up to the rounded size, so at least one NUL always ends
  // the name.
  for (std::size_t i = 0; i < dylib_size - 24; ++i) {
    commands.push_back(i < layout.dylib.size() ? static_cast<std::uint8_t>(layout.dylib[i]) : 0);
  }
  putLittle32(commands, kQCRLoadCommandSegment64);
  // 72 bytes for the 64-bit segment command plus 80 for its single 64-bit section.
  putLittle32(commands, 72 + 80);
  putName16(commands, "__TEXT");
  putLittle64(commands, 0x100000000);  // vmaddr
  putLittle64(commands, 0x4000);       // vmsize
  putLittle64(commands, 0);            // fileoff
  putLittle64(commands, 0x4000);       // filesize
  // maxprot and initprot are both 5 (read plus execute), nsects is 1 and flags is 0.
  putLittle32(commands, 5);
  putLittle32(commands, 5);
  putLittle32(commands, 1);  // one section
  putLittle32(commands, 0);
  putName16(commands, "__eh_frame");
  putName16(commands, "__TEXT");
  // The section's address, size and 32-bit file offset are the values the first test reads back
  // through QCRMachOSliceGetSectionByName.
  putLittle64(commands, 0x100003000);
  putLittle64(commands, 0x120);
  putLittle32(commands, 0x3000);
  for (int i = 0; i < 7; ++i) putLittle32(commands, 0);  // align ... reserved3

  // The 32-byte 64-bit header holds the magic, CPU type and subtype, filetype, four commands,
  // sizeofcmds, flags and a reserved word. The commands therefore start at offset 32, which the
  // damaged-file test relies on.
  Bytes8 slice;
  putLittle32(slice, kQCRMachOMagic64);
  putLittle32(slice, layout.cputype);
  putLittle32(slice, layout.cpusubtype);
  putLittle32(slice, 2);  // executable
  putLittle32(slice, 4);
  putLittle32(slice, static_cast<std::uint32_t>(commands.size()));
  putLittle32(slice, 0);
  putLittle32(slice, 0);
  slice.insert(slice.end(), commands.begin(), commands.end());
  return slice;
}

// Writes the fat magic and count, then one 20-byte record per slice (cputype, cpusubtype, offset,
// size, align). Slice i is placed at 4096*(i+1).
Bytes8 fatFile(const std::vector<SliceLayout>& layouts) {
  std::vector<Bytes8> slices;
  for (const SliceLayout& layout : layouts) slices.push_back(thinSlice(layout));
  Bytes8 out;
  putBig32(out, kQCRMachOFatMagic);
  putBig32(out, static_cast<std::uint32_t>(slices.size()));
  // These fixed offsets hold only while the header fits in the first page and each slice is under
  // 4096 bytes, which is true for the slices built here.
  std::uint32_t offset = 4096;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    putBig32(out, layouts[i].cputype);
    putBig32(out, layouts[i].cpusubtype);
    putBig32(out, offset);
    putBig32(out, static_cast<std::uint32_t>(slices[i].size()));
    // The align field is a power of two, so 12 means 4096, the same page step the offsets use.
    putBig32(out, 12);
    offset += 4096;
  }
  for (const Bytes8& slice : slices) {
    // Pads with zeros up to the next 4096 boundary before each slice, so the first slice starts at
    // 4096 and the second at 8192, as the records claim.
    out.resize((out.size() + 4095) / 4096 * 4096, 0);
    out.insert(out.end(), slice.begin(), slice.end());
  }
  return out;
}

// The ofstream is a temporary, so it is flushed and closed before the path is returned and read
// back.
fs::path writeFile(const fs::path& path, const Bytes8& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

// Two slices with different subtypes, UUID seeds, versions and dylibs. Mixing up the slices in any
// check below would make that check fail.
const SliceLayout kX86{kQCRCPUTypeX86_64, 3, 0x10, 0x000A0F02, 0x000B0100, "/usr/lib/libSystem.B.dylib"};
const SliceLayout kArm{kQCRCPUTypeARM64, 0, 0xA0, 0x000B0000, 0x000C0304, "/usr/lib/libc++.1.dylib"};

TEST(QCRMachOTest, AFatFileGivesItsSlicesInFileOrderWithNamesUUIDsAndTheInstanceIdentifier) {
  testing::TempDir dir;
  const fs::path path = writeFile(dir.path() / "fat", fatFile({kX86, kArm}));
  auto binary = QCRMachOBinary::MachOBinaryWithPath(path.string());
  ASSERT_TRUE(binary);
  ASSERT_EQ(binary->slices().size(), 2u);
  // The expected UUID strings are the seed bytes in lowercase hex, in byte order.
  const std::string x86_uuid = "101112131415161718191a1b1c1d1e1f";
  const std::string arm_uuid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  std::vector<std::pair<std::string, std::string>> seen;
  binary->enumerateUUIDs([&](const std::string& uuid, const std::string& name) { seen.emplace_back(name, uuid); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"x86_64", x86_uuid}, {"arm64", arm_uuid}}));

  // The identifier is expected to hash the arm64 UUID followed by the x86_64 UUID, which is the
  // reverse of file order, and to come out as 40 characters.
  const std::string concatenated = arm_uuid + x86_uuid;
  EXPECT_EQ(binary->instanceIdentifier(), QCRHashBytes(concatenated.data(), concatenated.size()));
  EXPECT_EQ(binary->instanceIdentifier().size(), 40u);

  const QCRMachOSliceInfo* x86 = binary->sliceForArchitecture("x86_64");
  ASSERT_NE(x86, nullptr);
  EXPECT_TRUE(QCRMachOSliceIs64Bit(x86->slice()));
  EXPECT_EQ(x86->minimumOSVersion(), (QCRMachOVersion{10, 15, 2}));
  EXPECT_EQ(x86->linkedSDKVersion(), (QCRMachOVersion{11, 1, 0}));
  EXPECT_EQ(x86->linkedDylibs(), std::vector<std::string>{"/usr/lib/libSystem.B.dylib"});
  const QCRMachOSliceInfo* arm = binary->sliceForArchitecture("arm64");
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(QCRMachOFormatVersion(&arm->linkedSDKVersion()), "12.3.4");
  EXPECT_EQ(arm->linkedDylibs(), std::vector<std::string>{"/usr/lib/libc++.1.dylib"});
  EXPECT_EQ(binary->sliceForArchitecture("armv7"), nullptr);

  QCRMachOSection section;
  ASSERT_TRUE(QCRMachOSliceGetSectionByName(arm->slice(), "__TEXT", "__eh_frame", &section));
  EXPECT_EQ(section.addr, 0x100003000u);
  EXPECT_EQ(section.size, 0x120u);
  EXPECT_EQ(section.offset, 0x3000u);
  EXPECT_FALSE(QCRMachOSliceGetSectionByName(arm->slice(), "__TEXT", "__unwind_info", &section));

  int segments = 0;
  // Every load command is passed to QCRMachOGetSegmentCommand. For commands that are not segments
  // the result is expected to be empty, with vmsize 0.
  QCRMachOSliceEnumerateLoadCommands(arm->slice(), [&](const QCRMachOLoadCommand& command) {
    const QCRMachOSegmentCommand segment = QCRMachOGetSegmentCommand(command);
    if (command.type == kQCRLoadCommandSegment64) {
      ++segments;
      EXPECT_EQ(segment.vmaddr, 0x100000000u);
      EXPECT_EQ(segment.vmsize, 0x4000u);
      EXPECT_EQ(segment.filesize, 0x4000u);
    } else {
      EXPECT_EQ(segment.vmsize, 0u);
    }
  });
  EXPECT_EQ(segments, 1);
}

TEST(QCRMachOTest, AThinFileIsOneSliceAndArchitecturesAreNamedFromTheirTypes) {
  testing::TempDir dir;
  QCRMachOFile file;
  // For a thin file the one slice is expected to start at the mapped file's first byte.
  ASSERT_TRUE(QCRMachOFileInitWithPath(&file, writeFile(dir.path() / "thin", thinSlice(kArm)).c_str()));
  int count = 0;
  QCRMachOFileEnumerateSlices(&file, [&](const QCRMachOSlice& slice) {
    ++count;
    EXPECT_EQ(slice.startAddress, file.mappedFile);
    EXPECT_STREQ(QCRMachOSliceGetArchitectureName(slice), "arm64");
  });
  EXPECT_EQ(count, 1);
  EXPECT_NE(QCRMachOFileSliceWithArchitectureName(&file, "arm64").startAddress, nullptr);
  EXPECT_EQ(QCRMachOFileSliceWithArchitectureName(&file, "x86_64").startAddress, nullptr);
  QCRMachOFileDestroy(&file);
  // After destruction the descriptor is expected to be reset to -1.
  EXPECT_EQ(file.fd, -1);

  struct Case {
    std::uint32_t cputype, cpusubtype;
    const char* name;
  };
  // A set top bit in the subtype is expected not to change the name (0x80000002 still gives
  // arm64e). Unknown types, or a known type with an unlisted subtype, give "unknown".
  for (const Case& c : {Case{kQCRCPUTypeARM64, 2, "arm64e"}, Case{kQCRCPUTypeARM64, 0x80000002, "arm64e"},
                        Case{kQCRCPUTypeARM64, 0, "arm64"}, Case{kQCRCPUTypeARM, 11, "armv7s"},
                        Case{kQCRCPUTypeARM, 12, "armv7k"}, Case{kQCRCPUTypeARM, 9, "armv7"},
                        Case{kQCRCPUTypeX86_64, 3, "x86_64"}, Case{kQCRCPUTypeX86_64, 0x80000003, "x86_64"},
                        Case{kQCRCPUTypeX86_64, 8, "x86_64h"}, Case{kQCRCPUTypeX86, 3, "i386"},
                        Case{0, 0, "unknown"}, Case{99, 1, "unknown"}}) {
    QCRMachOSlice slice;
    slice.cputype = c.cputype;
    slice.cpusubtype = c.cpusubtype;
    EXPECT_STREQ(QCRMachOSliceGetArchitectureName(slice), c.name) << c.cputype << "/" << c.cpusubtype;
  }
}

TEST(QCRMachOTest, SmallFilesDirectoriesAndMissingFilesAreNotMapped) {
  testing::TempDir dir;
  QCRMachOFile file;
  // 15 bytes is too short to map, while the 16-byte file below maps, so 16 is the smallest
  // accepted size shown here.
  EXPECT_FALSE(QCRMachOFileInitWithPath(&file, writeFile(dir.path() / "small", Bytes8(15, 0xCF)).c_str()));
  EXPECT_FALSE(QCRMachOFileInitWithPath(&file, dir.path().c_str()));
  EXPECT_FALSE(QCRMachOFileInitWithPath(&file, (dir.path() / "missing").c_str()));
  // A directory is rejected by the higher-level binary constructor as well.
  EXPECT_FALSE(QCRMachOBinary::MachOBinaryWithPath(dir.path().string()));
  // Sixteen bytes of something else map, as one slice without commands.
  ASSERT_TRUE(QCRMachOFileInitWithPath(&file, writeFile(dir.path() / "sixteen", Bytes8(16, 0x41)).c_str()));
  int slices = 0, commands = 0;
  QCRMachOFileEnumerateSlices(&file, [&](const QCRMachOSlice& slice) {
    ++slices;
    // Bytes of 0x41 match no magic, so the file is treated as one slice with cputype 0 and no load
    // commands.
    EXPECT_EQ(slice.cputype, 0u);
    QCRMachOSliceEnumerateLoadCommands(slice, [&](const QCRMachOLoadCommand&) { ++commands; });
  });
  EXPECT_EQ(slices, 1);
  EXPECT_EQ(commands, 0);
  QCRMachOFileDestroy(&file);
}

TEST(QCRMachOTest, DamagedFilesGiveWhatFitsAndNothingBeyond) {
  Bytes8 fat = fatFile({kX86, kArm});
  // A record whose slice lies past the end is skipped.
  Bytes8 damaged = fat;
  // Byte 36 is the top byte of the second record's offset: 8 bytes of fat header, 20 for the first
  // record, then 8 for cputype and cpusubtype. Setting it to 0x7F makes the offset 0x7F002000,
  // past the buffer, so only the x86_64 slice is given.
  damaged[8 + 20 + 8] = 0x7F;
  int slices = 0;
  QCRMachOEnumerateSlicesInBuffer(damaged.data(), damaged.size(), [&](const QCRMachOSlice& slice) {
    ++slices;
    EXPECT_STREQ(QCRMachOSliceGetArchitectureName(slice), "x86_64");
  });
  EXPECT_EQ(slices, 1);
  // A count larger than the records that fit reads only those.
  Bytes8 header(fat.begin(), fat.begin() + 48);
  // 48 bytes hold the fat header and both records (8+2*20) but no slice data. Byte 6 turns the
  // big-endian count 00 00 00 02 into 00 00 03 02 (770). Only two records fit, and both point past
  // the buffer, so no slice is given.
  header[6] = 0x03;
  slices = 0;
  QCRMachOEnumerateSlicesInBuffer(header.data(), header.size(), [&](const QCRMachOSlice&) { ++slices; });
  EXPECT_EQ(slices, 0);

  // A load command claiming more than the slice holds ends the walk.
  Bytes8 thin = thinSlice(kArm);
  // Bytes 36–37 are the low half of the first command's little-endian cmdsize (the command starts
  // at 32, its cmdsize at 36). This turns 24 into 0xFFFF, larger than the slice, so the walk stops
  // before any callback.
  thin[32 + 4] = 0xFF;
  thin[32 + 5] = 0xFF;
  int commands = 0;
  QCRMachOEnumerateSlicesInBuffer(thin.data(), thin.size(), [&](const QCRMachOSlice& slice) {
    QCRMachOSliceEnumerateLoadCommands(slice, [&](const QCRMachOLoadCommand&) { ++commands; });
  });
  EXPECT_EQ(commands, 0);
  // A truncated thin file keeps the commands that fit.
  Bytes8 cut = thinSlice(kArm);
  // Keeps the 32-byte header, the 24-byte UUID command, the 16-byte version command and 4 bytes of
  // the dylib command. The UUID is still read, but the cut dylib command is not.
  cut.resize(32 + 24 + 16 + 4);
  QCRMachOSliceInfo info(QCRMachOSlice{cut.data(), cut.size(), kQCRCPUTypeARM64, 0});
  EXPECT_EQ(info.uuid(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_TRUE(info.linkedDylibs().empty());
}

}  // namespace
}  // namespace kv::quenda
