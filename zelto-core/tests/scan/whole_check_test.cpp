// The whole check of a listed file's own bytes, on a FAT32 volume made with
// mtools where a later photo was written over a deleted one's clusters and
// deleted in turn: the reader lists the overwritten photo at "alta" from its
// free clusters, and only its bytes read whole tell it apart from the
// intact ones. Each verdict is set beside what jpeginfo and ImageMagick say
// of the bytes sleuthkit's icat gives for the same entry.
#include "scan/whole_check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "fs/fat.hpp"
#include "limits.hpp"
#include "support/found_bytes.hpp"
#include "support/overwritten_fat.hpp"
#include "support/tools.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

std::vector<Found> listed(const SourcePtr& source) {
  std::atomic<uint64_t> next{1};
  std::vector<Found> out;
  FsCtx ctx{source, next, nullptr, nullptr, [&](Found f) { out.push_back(std::move(f)); }};
  scan_fat(ctx, 0, FsKind::Fat32);
  return out;
}

// Deleted regular files by name, with their sleuthkit address.
std::map<std::string, uint64_t> deleted_by_fls(const fs::path& img) {
  std::istringstream in(test::run("fls -r -d -p -f fat32 " + test::shell_quoted(img)));
  std::map<std::string, uint64_t> out;
  std::string line;
  while (std::getline(in, line)) {
    // "r/r * 21:<TAB>FOTOS/_OBRE.JPG"
    const size_t tab = line.find('\t');
    if (line.rfind("r/r * ", 0) != 0 || tab == std::string::npos) continue;
    const std::string path = line.substr(tab + 1);
    out[path.substr(path.rfind('/') + 1)] = std::stoull(line.substr(6, tab - 6));
  }
  return out;
}

// What the tools of the field say of a picture's bytes: whole or not.
bool tools_say_whole(const fs::path& file, const std::string& ext) {
  if (ext == "jpg") {
    // "<file>  320 x  240 24bit N JFIF  25555 OK", or ERROR / WARNING and why.
    const std::string said = test::run("jpeginfo -c " + test::shell_quoted(file) + " || true");
    return said.find(" OK") != std::string::npos && said.find("ERROR") == std::string::npos &&
           said.find("WARNING") == std::string::npos;
  }
  return test::run("identify -regard-warnings " + test::shell_quoted(file) + " >/dev/null 2>&1 && echo whole || true")
             .find("whole") != std::string::npos;
}

TEST(WholeFileCheck, TellsTheOverwrittenPhotoFromTheIntactOnes) {
  for (const char* tool : {"fls", "icat", "jpeginfo", "identify"}) test::require_tool(tool);
  const fs::path img = test::overwritten_photo_fat();
  const SourcePtr source = open_file_source(img.string());
  const std::vector<Found> files = listed(source);
  const std::map<std::string, uint64_t> tsk = deleted_by_fls(img);
  struct Row {
    std::string tsk_name;  // the first letter of a deleted short name is gone
    Confidence listed;     // as the reader and new_found list it
    WholeCheck check;
  };
  const std::map<std::string, Row> rows = {
      {"INTACTA.JPG", {"_NTACTA.JPG", Confidence::High, WholeCheck::Whole}},
      {"FIGURA.PNG", {"_IGURA.PNG", Confidence::High, WholeCheck::Whole}},
      {"SOBRE.JPG", {"_OBRE.JPG", Confidence::High, WholeCheck::Broken}},
      {"NOTA.TXT", {"_OTA.TXT", Confidence::Medium, WholeCheck::Unchecked}},
  };
  size_t seen = 0;
  const test::TempDir tmp;
  for (const Found& f : files) {
    std::string key = f.name;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The reader restores the lost first letter by guess: match on the rest.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first.substr(1) == key.substr(1); });
    if (row == rows.end()) continue;
    ++seen;
    SCOPED_TRACE(row->first);
    EXPECT_EQ(f.confidence, row->second.listed);
    EXPECT_EQ(whole_file_check(*source, f), row->second.check);
    // The bytes checked are those sleuthkit gives for the entry.
    ASSERT_TRUE(tsk.contains(row->second.tsk_name));
    const fs::path out = tmp / row->first;
    test::run("icat -f fat32 " + test::shell_quoted(img) + " " + std::to_string(tsk.at(row->second.tsk_name)) + " > " +
              test::shell_quoted(out));
    EXPECT_EQ(test::found_bytes(*source, f), test::read_file(out));
    if (f.ext != "txt") EXPECT_EQ(tools_say_whole(out, f.ext), row->second.check == WholeCheck::Whole);
  }
  EXPECT_EQ(seen, rows.size());
  // Listed, no file names the later photo's clusters any more.
  EXPECT_EQ(files.size(), rows.size());
}

// A photo followed by more bytes inside the listed size — a phone's motion
// photo (a video after the picture) looks so, and so does a smaller photo
// written over the start of a deleted one — is not whole: the check says
// the format ends early, which the listing keeps as "média" with its note,
// never as an overwritten file.
TEST(WholeFileCheck, APhotoWithMoreBytesAfterItsEndIsShorterNotWhole) {
  const fs::path img = test::overwritten_photo_fat();
  const SourcePtr source = open_file_source(img.string());
  const std::vector<Found> files = listed(source);
  const auto intact = std::find_if(files.begin(), files.end(), [](const Found& f) { return f.name.ends_with("NTACTA.JPG"); });
  ASSERT_NE(intact, files.end());
  Bytes bytes = test::found_bytes(*source, *intact);
  const size_t picture = bytes.size();
  // An ISO-BMFF box header, then the rest of the "video".
  const uint8_t box[] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2'};
  bytes.insert(bytes.end(), std::begin(box), std::end(box));
  for (size_t i = 0; i < 20000; ++i) bytes.push_back(static_cast<uint8_t>(i * 131 + 7));
  const auto shown = std::make_shared<MemorySource>(bytes);
  Found f = *intact;
  f.size = bytes.size();
  f.data.v = DataLoc::Extents{{Extent{0, f.size, false}}};
  EXPECT_EQ(whole_file_check(*shown, f), WholeCheck::Shorter);
  const std::optional<ListedVerdict> kept = listed_verdict(WholeCheck::Shorter);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->confidence, Confidence::Medium);
  // The picture alone, at its own size, is whole; cut inside its scan data
  // and filled out to the listed size, it is broken.
  f.size = picture;
  EXPECT_EQ(whole_file_check(*shown, f), WholeCheck::Whole);
  Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(picture * 6 / 10));
  cut.resize(picture, 0x5A);
  const auto damaged = std::make_shared<MemorySource>(cut);
  EXPECT_EQ(whole_file_check(*damaged, f), WholeCheck::Broken);
}

// Files the check does not read whole: one over the cap is not checked at
// all; one whose data runs past the source's end cannot be read.
TEST(WholeFileCheck, OverTheCapAndUnreadable) {
  const auto source = std::make_shared<MemorySource>(Bytes(4096, 0xFF));
  Found f;
  f.name = "grande.jpg";
  f.ext = "jpg";
  f.origin = Origin::Fat;
  f.confidence = Confidence::High;
  f.size = limits::kDiscoveredCheckBytes + 1;
  f.data.v = DataLoc::Extents{{Extent{0, f.size, false}}};
  EXPECT_EQ(whole_file_check(*source, f), WholeCheck::Unchecked);
  f.size = 8192;
  f.data.v = DataLoc::Extents{{Extent{0, f.size, false}}};
  EXPECT_EQ(whole_file_check(*source, f), WholeCheck::Unreadable);
  f.size = 0;
  EXPECT_EQ(whole_file_check(*source, f), WholeCheck::Unchecked);
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

// Which listed files the check judges, and what it settles them at: never
// above what the listing gave, a verdict's note after the file's own.
TEST(ListedCheck, WhichFilesAndWhatTheySettleAt) {
  struct Which {
    Origin origin;
    std::string ext;
    Confidence confidence;
    bool checked;
  };
  const Which which[] = {
      {Origin::Fat, "jpg", Confidence::High, true},
      {Origin::Ntfs, "txt", Confidence::High, true},  // whatever its extension
      // A presumed cluster order or a guessed chain: a format with a
      // signature is checked at "média" too.
      {Origin::Exfat, "jpg", Confidence::Medium, true},
      {Origin::Fat, "JPEG", Confidence::Medium, true},
      {Origin::Fat, "txt", Confidence::Medium, false},
      {Origin::Fat, "", Confidence::Medium, false},
      {Origin::Ext, "png", Confidence::Low, false},
      {Origin::Carved, "jpg", Confidence::High, false},
  };
  for (const Which& w : which) {
    Found f;
    f.origin = w.origin;
    f.ext = w.ext;
    f.confidence = w.confidence;
    EXPECT_EQ(listed_needs_check(f), w.checked) << enum_name(w.origin) << " " << w.ext << " " << enum_name(w.confidence);
  }
  const std::string presumed = "arquivo possivelmente fragmentado: ordem dos clusters presumida";
  struct Settles {
    Confidence listed;
    std::optional<std::string> note;
    WholeCheck check;
    Confidence confidence;
    std::optional<std::string> now;
  };
  const std::string broken(kListedBrokenNote), shorter(kListedShorterNote);
  const Settles settles[] = {
      {Confidence::High, std::nullopt, WholeCheck::Whole, Confidence::High, std::nullopt},
      {Confidence::High, std::nullopt, WholeCheck::Unchecked, Confidence::High, std::nullopt},
      {Confidence::High, std::nullopt, WholeCheck::Unreadable, Confidence::High, std::nullopt},
      {Confidence::High, std::nullopt, WholeCheck::Broken, Confidence::Low, broken},
      {Confidence::High, std::nullopt, WholeCheck::Shorter, Confidence::Medium, shorter},
      // The check never raises: a presumed order stays "média" when whole.
      {Confidence::Medium, presumed, WholeCheck::Whole, Confidence::Medium, presumed},
      {Confidence::Medium, presumed, WholeCheck::Broken, Confidence::Low, presumed + "; " + broken},
      {Confidence::Medium, presumed, WholeCheck::Shorter, Confidence::Medium, presumed + "; " + shorter},
      // Settled twice, the note is not said twice.
      {Confidence::Low, broken, WholeCheck::Broken, Confidence::Low, broken},
  };
  for (const Settles& s : settles) {
    const SettledListing got = settle_listing(s.listed, s.note, s.check);
    EXPECT_EQ(got.confidence, s.confidence) << static_cast<int>(s.check);
    EXPECT_EQ(got.note, s.now) << static_cast<int>(s.check);
  }
}

}  // namespace
}  // namespace zelto
