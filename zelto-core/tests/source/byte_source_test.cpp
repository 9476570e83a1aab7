/*
 * Checks that the byte sources keep one reading contract: a read is cut at the source's end, may
 * come back short inside it, and throws a CoreError when the device fails. A file, a memory buffer
 * and three wrappers (slice, full-read, overlay) first answer the same questions over the same
 * bytes, then each gets its own edge cases. FaultySource and HoleySource stand in as inner
 * sources, so short reads, bad ranges and holes can be placed at chosen offsets. Two tests need a
 * real loop device and skip themselves where none can be attached. The rest covers the read
 * helpers, the recorder of opened files and FaultySource itself.
 */
#include "source/byte_source.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/counting_source.hpp"
#include "support/faulty_source.hpp"
#include "support/loop_device.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

using test::FaultySource;

using test::MiB;

// Deterministic, so a test can rebuild the expected bytes instead of keeping them. The i / 251
// term stops the sequence repeating every 256 bytes: index 0 gives 0 but index 256 gives 1792 + 1,
// which is 1 after the mask. A read misplaced by 256 bytes therefore shows up. The salt tells two
// buffers of equal layout apart.
Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 251 + salt) & 0xff);
  return b;
}

// Reads one call's worth and answers the bytes placed.
Bytes read_once(const ByteSource& s, uint64_t off, size_t len) {
  Bytes b(len);
  // The read fills the buffer before resize trims it to the count answered. There is no loop here
  // on purpose: a short read stays visible, unlike with read_range.
  b.resize(s.read_at(off, b));
  return b;
}

struct Named {
  std::string name;
  SourcePtr source;
};

// Every plain implementation over the same 1000 bytes.
std::vector<Named> all_sources(const test::TempDir& dir) {
  Bytes data = pattern(1000);
  test::write_file(dir / "f.bin", data);
  Bytes bigger = pattern(1200);
  // The 1000 shared bytes sit at offset 100 with 100 other bytes on each side, so a slice that ran
  // past its own end would find bytes there instead of nothing.
  std::memcpy(bigger.data() + 100, data.data(), data.size());
  auto inner = std::make_shared<MemorySource>(bigger);
  // The second half of the data, mounted at 500 over a base holding the first half, so reading the
  // whole range crosses the seam between base and item.
  auto overlay_item = std::make_shared<MemorySource>(Bytes(data.begin() + 500, data.end()));
  return {
      {"file", open_file_source((dir / "f.bin").string())},
      {"memory", std::make_shared<MemorySource>(data)},
      {"slice", std::make_shared<SliceSource>(inner, 100, 1000)},
      {"full-read", std::make_shared<FullReadSource>(std::make_unique<MemorySource>(data), ImageKind::Vhd)},
      {"overlay", std::make_shared<OverlaySource>(std::make_shared<MemorySource>(Bytes(data.begin(), data.begin() + 500)),
                                                  std::vector<MountedVolume>{{"v", overlay_item, 500, 500}})},
  };
}

TEST(ByteSource, EveryImplementationHonoursTheEnds) {
  test::TempDir dir;
  Bytes data = pattern(1000);
  for (const auto& s : all_sources(dir)) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.source->size(), 1000u);
    EXPECT_EQ(read_once(*s.source, 1000, 16).size(), 0u) << "read at size";
    EXPECT_EQ(read_once(*s.source, 5000, 16).size(), 0u) << "read past size";
    Bytes last = read_once(*s.source, 999, 16);
    ASSERT_EQ(last.size(), 1u) << "one byte before size";
    EXPECT_EQ(last[0], data[999]);
    Bytes empty;
    EXPECT_EQ(s.source->read_at(0, empty), 0u) << "empty buffer";
    EXPECT_EQ(read_range(*s.source, 0, 1000), data);
    // Only 10 of the 100 bytes asked for exist from 990 on; read_range returns those and does not
    // throw.
    EXPECT_EQ(read_range(*s.source, 990, 100), Bytes(data.begin() + 990, data.end()));
  }
}

TEST(ByteSource, FileSourceReadsAtPositionsAndReportsOsErrors) {
  test::TempDir dir;
  Bytes data = test::random_bytes(3 * MiB + 17, 1);
  test::write_file(dir / "f", data);
  auto f = open_file_source((dir / "f").string());
  EXPECT_EQ(f->size(), data.size());
  // The start is 3 bytes off a MiB boundary, so the offset must be honoured to the byte.
  EXPECT_EQ(read_range(*f, MiB + 3, MiB), Bytes(data.begin() + MiB + 3, data.begin() + 2 * MiB + 3));
  EXPECT_THROW(open_file_source((dir / "missing").string()), CoreError);
}

TEST(ByteSource, DescriptorIsCloseOnExec) {
  test::TempDir dir;
  test::write_file(dir / "f", Bytes(10));
  auto f = open_file_source((dir / "f").string());
  // Close-on-exec is a descriptor flag, read with F_GETFD; the access mode below is a status flag,
  // read with F_GETFL. The mode is a field and O_RDONLY is 0 on Linux, so it has to be masked and
  // compared, not tested as a bit.
  int flags = fcntl(f->fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  int fl = fcntl(f->fd(), F_GETFL);
  EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
}

TEST(ByteSource, BlockDeviceSizeComesFromSeeking) {
  test::TempDir dir;
  auto img = dir / "loop.img";
  test::write_file(img, pattern(4 * MiB));
  const test::LoopDevice loop(img);
  if (!loop.attached()) GTEST_SKIP() << loop.why();
  const std::string dev = loop.path();
  struct stat st {};
  ASSERT_EQ(stat(dev.c_str(), &st), 0);
  ASSERT_TRUE(S_ISBLK(st.st_mode));
  EXPECT_EQ(st.st_size, 0) << "a device's metadata carries no size";
  auto f = open_file_source(dev);
  EXPECT_EQ(f->size(), 4 * MiB);
  Bytes all = pattern(4 * MiB);
  // Asks for 64 bytes where 8 remain, so the size found by seeking also has to hold as the end for
  // reads.
  EXPECT_EQ(read_range(*f, 4 * MiB - 8, 64), Bytes(all.end() - 8, all.end()));
}

// A source is gone when the device itself is: its descriptor dead or its
// size now reading as 0. Sources built on others ask theirs.
TEST(ByteSource, GoneWhenItsSizeNowReadsAsZero) {
  test::TempDir dir;
  test::write_file(dir / "f", pattern(4096));
  auto f = open_file_source((dir / "f").string());
  const SliceSource slice(f, 512, 1024);
  // Only the item is backed by the file, the base being in memory: one lost item is enough to make
  // the whole overlay gone.
  const OverlaySource overlay(std::make_shared<MemorySource>(pattern(8192)), {{"v", f, 4096, 4096}});
  EXPECT_FALSE(f->gone());
  EXPECT_FALSE(slice.gone());
  EXPECT_FALSE(overlay.gone());
  EXPECT_FALSE(MemorySource(pattern(10)).gone());
  // Shrinks the file by its path while f keeps its descriptor open; both name the same inode, so f
  // sees size 0 without being opened again.
  std::filesystem::resize_file(dir / "f", 0);
  EXPECT_TRUE(f->gone());
  EXPECT_TRUE(slice.gone());
  EXPECT_TRUE(overlay.gone());
}

TEST(ByteSource, ABlockDeviceWhoseDiskWasUnpluggedIsGone) {
  test::TempDir dir;
  const auto img = dir / "disk.img";
  test::write_file(img, pattern(4 * MiB));
  const test::LoopDevice loop(img);
  if (!loop.attached()) GTEST_SKIP() << loop.why();
  auto f = open_file_source(loop.path());
  EXPECT_FALSE(f->gone());
  // What an unplugged disk looks like through a descriptor kept open: the
  // kernel sets its size to 0, and reads answer nothing.
  std::filesystem::resize_file(img, 0);
  // A loop device keeps its old size after its backing file shrinks until it is told to look
  // again, so this has to come before the checks.
  loop.refresh_size();
  EXPECT_TRUE(f->gone());
  // Offset 1 MiB was inside the device when it was opened; the read now answers 0 bytes instead of
  // throwing.
  EXPECT_EQ(read_once(*f, MiB, 512).size(), 0u);
}

// Which read errors mean the device itself is gone, not some of its sectors.
TEST(ByteSource, DeviceGoneErrors) {
  const MemorySource here(pattern(10));
  auto vanished = std::make_shared<FaultySource>(pattern(4096));
  // With 0 reads allowed, the very first one fails; the throwing read below uses it up before the
  // table asks about this source.
  vanished->vanish_after_reads(0);
  EXPECT_THROW(read_once(*vanished, 0, 10), CoreError);
  struct Case {
    std::string name;
    CoreError error;
    // A reference, so the sources must outlive the table. The two EIO rows carry the same error
    // and differ only here, which shows that the verdict for EIO depends on the source's state and
    // not on the code alone.
    const ByteSource& source;
    bool gone;
  };
  const Case cases[] = {
      {"no such device", CoreError::os(ENODEV), here, true},
      {"no such device or address", CoreError::os(ENXIO), here, true},
      {"no medium", CoreError::os(ENOMEDIUM), here, true},
      {"a dead descriptor", CoreError::os(EBADF), here, true},
      {"an I/O error: some sectors", CoreError::os(EIO), here, false},
      {"an I/O error from a source that is gone", CoreError::os(EIO), *vanished, true},
      {"a format error", CoreError::invalid_data("x"), here, false},
      {"a message", CoreError::message("x"), here, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_gone(c.source, c.error), c.gone);
  }
}

// What a source knows of its holes: a sparse file's from the file system,
// and through a window (in its own offsets) and the combined space of an
// assembly (the item or the base that holds each offset; the zeros past the
// base's end are a hole too). A source that cannot tell answers the offset.
TEST(ByteSource, HolesAreToldThroughFilesWindowsAndOverlays) {
  test::TempDir dir;
  const auto path = dir / "sparse";
  // Leaves a 64 MiB file whose only data is 4 bytes at 20 MiB. Without conv=notrunc, dd would cut
  // the file at the seek offset and the hole behind the data would be lost.
  test::run("truncate -s 64M " + test::shell_quoted(path) + " && printf data | dd of=" + test::shell_quoted(path) +
            " bs=1M seek=20 conv=notrunc status=none");
  const auto file = open_file_source(path.string());
  EXPECT_EQ(file->next_data(0), 20 * MiB);
  EXPECT_EQ(file->next_data(20 * MiB + 2), 20 * MiB + 2);
  // With no data left, the answer is the file's size. The question starts a full MiB after the
  // data because file systems track holes in whole blocks, not bytes.
  EXPECT_EQ(file->next_data(21 * MiB), 64 * MiB);

  auto base = std::make_shared<test::HoleySource>(64 * MiB);
  base->put(10 * MiB, pattern(4096)).put(50 * MiB, pattern(4096));
  auto vol = std::make_shared<test::HoleySource>(16 * MiB);
  vol->put(4 * MiB, pattern(4096));
  auto plain = std::make_shared<MemorySource>(Bytes(MiB));
  // Shows base offsets 8 to 40 MiB, so the data at 10 MiB appears at 2 MiB. From 3 MiB on, the
  // base's next data is at 50 MiB, outside the window, and the answer is held to the slice's size
  // of 32 MiB.
  const SliceSource slice(base, 8 * MiB, 32 * MiB);
  // Item v covers 40 to 56 MiB and hides the base's data at 50 MiB; its own data at 4 MiB appears
  // at 44 MiB. From 45 MiB nothing follows in v, in the base up to 64 MiB or in the zeros after
  // it, so the answer is 100 MiB, where w begins and cannot tell.
  const OverlaySource over(base, {{"v", vol, 40 * MiB, 16 * MiB}, {"w", plain, 100 * MiB, MiB}});
  const struct {
    const char* name;
    const ByteSource& src;
    uint64_t from, want;
  } cases[] = {
      {"slice: before the data", slice, 0, 2 * MiB},
      {"slice: in it", slice, 2 * MiB + 100, 2 * MiB + 100},
      {"slice: the base's next data lies past its end", slice, 3 * MiB, 32 * MiB},
      {"overlay: the base's data", over, 0, 10 * MiB},
      {"overlay: the item's data", over, 11 * MiB, 44 * MiB},
      {"overlay: the base's data under the item is not seen; past the base, a source that cannot tell", over,
       45 * MiB, 100 * MiB},
      {"overlay: inside that one", over, 100 * MiB + 7, 100 * MiB + 7},
      {"a memory source", *plain, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.src.next_data(c.from), c.want);
  }
}

// A recorder notes what this thread opens while it lives, each file once,
// nested recorders both; failed opens and other threads' opens are not noted.
TEST(OpenedFiles, NotesWhatThisThreadOpensWhileItLives) {
  test::TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  test::write_text(a, "a");
  test::write_text(b, "b");
  open_file_source(a);  // before any recorder
  OpenedFiles outer;
  open_file_source(a);
  {
    OpenedFiles inner;
    open_file_source(b);
    open_file_source(a);
    open_file_source(b);
    EXPECT_THROW(open_file_source((dir / "missing").string()), CoreError);
    std::thread([&] { open_file_source(b); }).join();
    // Paths come in the order of their first opening: b, a, b is noted as b, a.
    EXPECT_EQ(inner.paths(), (std::vector<std::string>{b, a}));
  }
  open_file_source(b);
  EXPECT_EQ(outer.paths(), (std::vector<std::string>{a, b}));
}

TEST(ByteSource, SliceBeyondItsInnerEnd) {
  Bytes data = pattern(100);
  auto inner = std::make_shared<MemorySource>(data);
  // The window claims 50 bytes but the inner source has only 10 from offset 90. The claimed size
  // stands, reads give what exists, and read_range must end at the empty answer instead of waiting
  // for 50 bytes.
  SliceSource s(inner, 90, 50);
  EXPECT_EQ(s.size(), 50u);
  EXPECT_EQ(read_once(s, 0, 50).size(), 10u);
  EXPECT_EQ(read_once(s, 20, 10).size(), 0u);
  EXPECT_EQ(read_range(s, 0, 50), Bytes(data.begin() + 90, data.end()));
}

TEST(ByteSource, ErrorsPassThroughWrappersUnchanged) {
  auto faulty = std::make_shared<FaultySource>(pattern(4096));
  faulty->fail_range(1000, 10);
  SliceSource slice(faulty, 512, 2048);
  Bytes buf(600);
  try {
    // Slice offset 400 is inner offset 912, so these 600 bytes run over the bad range at 1000.
    slice.read_at(400, buf);
    FAIL();
  } catch (const CoreError& e) {
    EXPECT_EQ(e.io_error()->os_code, EIO);
  }
  EXPECT_THROW(read_range(*faulty, 0, 4096), CoreError);
}

TEST(ByteSource, FullReadGathersShortReads) {
  Bytes data = pattern(5000);
  auto inner = std::make_unique<FaultySource>(data);
  // One byte per inner read, and read_once calls only once, so the 3000 bytes can only come from a
  // loop inside FullReadSource.
  inner->cap_per_read(1);
  FullReadSource s(std::move(inner), ImageKind::Qcow2);
  EXPECT_EQ(s.kind(), ImageKind::Qcow2);
  EXPECT_EQ(read_once(s, 100, 3000), Bytes(data.begin() + 100, data.begin() + 3100));
}

TEST(ByteSource, FullReadReportsTheErrorNotThePartialCount) {
  auto inner = std::make_unique<FaultySource>(pattern(5000));
  // At 100 bytes per read, the bad byte at 250 falls in the third step; the 200 bytes before it
  // must not be returned as a short success.
  inner->cap_per_read(100).fail_range(250, 1);
  FullReadSource s(std::move(inner), ImageKind::Vmdk);
  Bytes buf(1000);
  EXPECT_THROW(s.read_at(0, buf), CoreError);
}

TEST(ByteSource, OverlayReadsAtEveryBoundary) {
  // Base of 10 MiB, one item at 12 MiB of 4 MiB: size 16 MiB.
  Bytes base_bytes = pattern(10 * MiB, 1);
  Bytes item_bytes = pattern(4 * MiB, 2);
  OverlaySource o(std::make_shared<MemorySource>(base_bytes),
                  {{"lv", std::make_shared<MemorySource>(item_bytes), 12 * MiB, 4 * MiB}});
  EXPECT_EQ(o.size(), 16 * MiB);

  struct Case {
    const char* name;
    uint64_t at;
    size_t len;
    std::function<Bytes()> expect;
  };
  // Expected bytes for a read starting in the base: nbase bytes from it, then nzero zeros. The
  // first case asks for 4 MiB at 9 MiB and gets 1 MiB of base and 2 MiB of zeros, because one read
  // never runs on into the item at 12 MiB.
  auto base_then_zeros = [&](uint64_t at, uint64_t nbase, uint64_t nzero) {
    Bytes b(base_bytes.begin() + at, base_bytes.begin() + at + nbase);
    b.resize(nbase + nzero, 0);
    return b;
  };
  Case cases[] = {
      {"base into zeros stops at the item", 9 * MiB, 4 * MiB, [&] { return base_then_zeros(9 * MiB, MiB, 2 * MiB); }},
      {"inside the item", 13 * MiB, 64, [&] { return Bytes(item_bytes.begin() + MiB, item_bytes.begin() + MiB + 64); }},
      {"zeros between base and item", 11 * MiB, MiB, [&] { return Bytes(MiB, 0); }},
      {"last base byte", 10 * MiB - 1, 1, [&] { return Bytes{base_bytes.back()}; }},
      {"first zero byte", 10 * MiB, 1, [&] { return Bytes{0}; }},
      {"last zero byte stops at the item", 12 * MiB - 1, 100, [&] { return Bytes{0}; }},
      {"first item byte", 12 * MiB, 1, [&] { return Bytes{item_bytes[0]}; }},
      {"item read stops at the item end", 16 * MiB - 2, 100, [&] { return Bytes(item_bytes.end() - 2, item_bytes.end()); }},
      {"at the end", 16 * MiB, 10, [&] { return Bytes{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_once(o, c.at, c.len), c.expect());
  }
}

TEST(ByteSource, OverlayKeepsAShortBaseReadShort) {
  auto base = std::make_shared<FaultySource>(pattern(1000));
  // The cap of 10 is above the 5 bytes left at 995 but below the 500 asked for at 100, so the two
  // reads below meet a complete and a short base read. Zeros added after the short one would pass
  // for base bytes from 110 on.
  base->cap_per_read(10);
  OverlaySource o(base, {{"v", std::make_shared<MemorySource>(pattern(100)), 2000, 100}});
  EXPECT_EQ(o.size(), 2100u);
  Bytes buf(500);
  // The base delivers all 5 bytes it has there: zeros fill up to the request.
  EXPECT_EQ(o.read_at(995, buf), 500u);
  EXPECT_EQ(buf[4], pattern(1000)[999]);
  EXPECT_EQ(buf[5], 0);
  // A short read inside the base stays short; no zeros are added.
  EXPECT_EQ(o.read_at(100, buf), 10u);
}

TEST(ByteSource, OverlayItemsAreSortedAndItemsReplaceBaseBytes) {
  auto base = std::make_shared<MemorySource>(Bytes(100, 0xee));
  // Given with the higher offset first; items() must list the one at 10 first. The bytes checked
  // at 9 and 20 lie just outside that item, where the base must still show.
  OverlaySource o(base, {{"b", std::make_shared<MemorySource>(Bytes(10, 2)), 50, 10},
                         {"a", std::make_shared<MemorySource>(Bytes(10, 1)), 10, 10}});
  Bytes all = read_range(o, 0, 100);
  EXPECT_EQ(all[9], 0xee);
  EXPECT_EQ(all[10], 1);
  EXPECT_EQ(all[19], 1);
  EXPECT_EQ(all[20], 0xee);
  EXPECT_EQ(all[55], 2);
  EXPECT_EQ(o.items()[0].name, "a");
}

TEST(ByteSource, ReadHelpers) {
  MemorySource m(pattern(100));
  EXPECT_TRUE(read_range(m, 200, 10).empty());
  EXPECT_EQ(read_range(m, 95, 10).size(), 5u);
  // Zero bytes are always satisfied, even at an offset past the end, so this must not throw.
  EXPECT_TRUE(read_exact_range(m, 500, 0).empty());
  EXPECT_EQ(read_exact_range(m, 10, 90).size(), 90u);
  try {
    read_exact_range(m, 95, 10);
    FAIL();
  } catch (const CoreError& e) {
    // The text is compared whole, so rewording this message breaks the test; the kind below is
    // what tells an early end from other I/O errors.
    EXPECT_EQ(e.display(), "erro de E/S: fim da origem");
    EXPECT_EQ(e.io_error()->kind, IoKind::UnexpectedEof);
  }
  MemorySource sectors(pattern(1024));
  std::array<uint8_t, 512> sector{};
  read_exact_at(sectors, 512, sector);
  EXPECT_EQ(sector[0], pattern(1024)[512]);
  // 513 + 512 is 1025, one byte more than the source holds, and an exact read gives no partial
  // result.
  EXPECT_THROW(read_exact_at(sectors, 513, sector), CoreError);
}

TEST(ByteSource, ReadHelpersLoopOverShortReads) {
  Bytes data = pattern(3000);
  FaultySource f(data);
  // 2999 bytes at 7 a time take 429 reads, the last of 3 bytes.
  f.cap_per_read(7);
  EXPECT_EQ(read_exact_range(f, 1, 2999), Bytes(data.begin() + 1, data.end()));
}

TEST(FaultySource, FailsAfterNReadsAndHeals) {
  FaultySource f(pattern(100));
  // Counts calls, not bytes: two reads succeed and the third throws. After heal the same offset
  // reads normally, so the fault lies in the state and not in a range.
  f.fail_after_reads(2);
  Bytes b(10);
  EXPECT_EQ(f.read_at(0, b), 10u);
  EXPECT_EQ(f.read_at(10, b), 10u);
  EXPECT_THROW(f.read_at(20, b), CoreError);
  f.heal();
  EXPECT_EQ(f.read_at(20, b), 10u);
}

}  // namespace
}  // namespace zelto
