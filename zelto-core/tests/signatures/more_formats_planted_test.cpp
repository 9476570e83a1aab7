// Files of the further formats, made by real tools where a Debian tool
// writes them and built from their published layouts where none does,
// planted at sector offsets of a random-data disk image and found again by
// a carving loop over every sector start: each must come back with its
// exact extension, its exact length and its own bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "signatures/probe.hpp"
#include "support/carve_builders.hpp"
#include "support/ewf_builder.hpp"
#include "support/more_carve_builders.hpp"
#include "support/tools.hpp"

namespace zelto::test {
namespace {

namespace fs = std::filesystem;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A file made once by `make(dir)` (which leaves `name` in the temporary
// folder it gets) and cached under the fixture folder; this file holds the
// recipes.
Bytes made_file(const std::string& name, const std::function<void(const TempDir&)>& make) {
  const fs::path cached = cached_fixture("more-" + name, {"zelto-core/tests/signatures/more_formats_planted_test.cpp"},
                                         [&](const fs::path&, const fs::path& out) {
                                           TempDir tmp;
                                           make(tmp);
                                           const Bytes made = read_file(tmp / name);
                                           if (made.empty()) throw std::runtime_error("the recipe made no " + name);
                                           write_file(out, made);
                                         });
  return read_file(cached);
}

const char* kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
const char* kVideo = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 ";
const char* kSound = "-f lavfi -i sine=frequency=440:duration=1 ";

struct Planted {
  std::string name;
  std::string ext;
  Bytes bytes;
  bool low = false;  // an unconfirmed end: the loop does not skip past it
};

void notes(const TempDir& t) {
  std::string s;
  for (int i = 0; i < 600; ++i) s += "registro " + std::to_string(i) + ": Zeltó recupera arquivos\n";
  write_text(t / "notas.txt", s);
}

std::vector<Planted> tool_files() {
  for (const char* tool : {"gzip", "bzip2", "zstd", "dpkg-deb", "gcab", "gcc", "ffmpeg"}) require_tool(tool);
  std::vector<Planted> f;
  const auto add = [&](const std::string& name, const std::string& ext, const std::function<void(const TempDir&)>& make,
                       bool low = false) { f.push_back({name, ext, made_file(name, make), low}); };
  add("notas.txt.gz", "gz", [](const TempDir& t) {
    notes(t);
    run("cd " + test::shell_quoted(t.path()) + " && gzip -9 notas.txt");
  });
  add("notas.txt.bz2", "bz2", [](const TempDir& t) {
    notes(t);
    run("cd " + test::shell_quoted(t.path()) + " && bzip2 -9 notas.txt");
  });
  add("notas.zst", "zst", [](const TempDir& t) {
    notes(t);
    run("zstd -q -19 " + test::shell_quoted(t / "notas.txt") + " -o " + test::shell_quoted(t / "notas.zst"));
  });
  add("sem-soma.zst", "zst", [](const TempDir& t) {
    notes(t);
    run("zstd -q --no-check " + test::shell_quoted(t / "notas.txt") + " -o " + test::shell_quoted(t / "sem-soma.zst"));
  });
  add("pacote.deb", "deb", [](const TempDir& t) {
    write_text(t / "pkg" / "DEBIAN" / "control",
               "Package: zelto-teste\nVersion: 1.0\nArchitecture: all\nMaintainer: Teste <t@example.org>\n"
               "Description: pacote de teste\n");
    notes(t);
    fs::create_directories(t / "pkg" / "usr" / "share" / "doc");
    fs::copy_file(t / "notas.txt", t / "pkg" / "usr" / "share" / "doc" / "notas.txt");
    run("dpkg-deb --root-owner-group -Zgzip --build " + test::shell_quoted(t / "pkg") + " " + test::shell_quoted(t / "pacote.deb") + " > /dev/null");
  });
  add("arquivos.cab", "cab", [](const TempDir& t) {
    notes(t);
    write_file(t / "ruido.bin", random_bytes(3000, 31));
    run("cd " + test::shell_quoted(t.path()) + " && gcab -c -z arquivos.cab notas.txt ruido.bin");
  });
  add("ola.o", "elf", [](const TempDir& t) {
    write_text(t / "ola.c", "#include <stdio.h>\nint main(void) { puts(\"ola\"); return 0; }\n");
    run("gcc -c -O1 -o " + test::shell_quoted(t / "ola.o") + " " + test::shell_quoted(t / "ola.c"));
  });
  add("ola", "elf", [](const TempDir& t) {
    write_text(t / "ola.c", "#include <stdio.h>\nint main(void) { puts(\"ola\"); return 0; }\n");
    run("gcc -O1 -o " + test::shell_quoted(t / "ola") + " " + test::shell_quoted(t / "ola.c"));
  });
  add("imagem.tif", "tif", [](const TempDir& t) {
    run(std::string(kFfmpeg) + "-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 " + test::shell_quoted(t / "imagem.tif"));
  });
  add("video.webm", "webm", [](const TempDir& t) {
    run(std::string(kFfmpeg) + kVideo + "-c:v libvpx -b:v 100k " + test::shell_quoted(t / "video.webm"));
  });
  add("video.mkv", "mkv", [](const TempDir& t) {
    run(std::string(kFfmpeg) + kVideo + "-c:v mpeg4 " + test::shell_quoted(t / "video.mkv"));
  });
  // Written to a pipe, the segment's size stays unknown (01 FF FF FF FF FF
  // FF FF): found by walking its elements, with low confidence.
  add("pipe.mkv", "mkv", [](const TempDir& t) {
    run(std::string(kFfmpeg) + kVideo + "-c:v mpeg4 -f matroska pipe:1 > " + test::shell_quoted(t / "pipe.mkv"));
  }, true);
  add("som.ogg", "ogg", [](const TempDir& t) {
    run(std::string(kFfmpeg) + kSound + "-c:a libvorbis " + test::shell_quoted(t / "som.ogg"));
  });
  add("video.ts", "ts", [](const TempDir& t) {
    run(std::string(kFfmpeg) + kVideo + "-c:v mpeg2video -f mpegts " + test::shell_quoted(t / "video.ts"));
  });
  add("video.wmv", "wmv", [](const TempDir& t) {
    run(std::string(kFfmpeg) + kVideo + "-c:v wmv2 " + test::shell_quoted(t / "video.wmv"));
  });
  add("video.flv", "flv", [](const TempDir& t) {
    run(std::string(kFfmpeg) + kVideo + "-c:v flv1 " + test::shell_quoted(t / "video.flv"));
  });
  add("video.swf", "swf", [](const TempDir& t) {
    run(std::string(kFfmpeg) + kVideo + "-c:v flv1 " + test::shell_quoted(t / "video.swf"));
  });
  add("icone.ico", "ico", [](const TempDir& t) {
    run(std::string(kFfmpeg) + "-f lavfi -i testsrc=size=32x32:rate=1 -frames:v 1 -f ico " + test::shell_quoted(t / "icone.ico"));
  });
  add("som.aiff", "aif", [](const TempDir& t) { run(std::string(kFfmpeg) + kSound + test::shell_quoted(t / "som.aiff")); });
  add("imagem.jp2", "jp2", [](const TempDir& t) {
    run(std::string(kFfmpeg) + "-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 -c:v libopenjpeg " +
        test::shell_quoted(t / "imagem.jp2"));
  });
  return f;
}

// RAR archives, built from the format's layout and listed by bsdtar.
std::vector<Planted> rar_files() {
  require_tool("bsdtar");
  const std::vector<RarMember> members = {{"leia.txt", text("Zeltó encontra arquivos\n")},
                                          {"dados.bin", random_bytes(5000, 41)}};
  std::vector<Planted> f = {{"v4.rar", "rar", rar4_file(members)}, {"v5.rar", "rar", rar5_file(members)}};
  TempDir tmp;
  for (const auto& p : f) {
    write_file(tmp / p.name, p.bytes);
    EXPECT_EQ(run("bsdtar -tf " + test::shell_quoted(tmp / p.name)), "leia.txt\ndados.bin\n") << p.name;
  }
  return f;
}

// Formats no Debian tool writes, built from their layouts.
std::vector<Planted> built_files(const Bytes& swf) {
  std::vector<Planted> f;
  // A CR2 is a TIFF with "CR" and a version after its header.
  Bytes cr2 = tiff_file(true, 16, {{16, {{256, 3, 1, 64}, {257, 3, 1, 48}, {273, 4, 1, 1000}, {279, 4, 1, 6000}}}},
                        {}, 7000, std::string_view("CR\x02\x00\x00\x00\x00\x00", 8));
  f.push_back({"foto.cr2", "cr2", cr2});
  // The Flash file made by ffmpeg, compressed as a CWS file.
  Bytes cws = concat({text("CWS"), ByteSpan(swf).subspan(3, 5), zlib_compress(ByteSpan(swf).subspan(8))});
  f.push_back({"video-z.swf", "swf", cws});
  const Bytes gz = gzip_member(text(std::string(7000, 'z') + "fim\n"), "extra.txt", text("Zt\x05\x00zelto"));
  f.push_back({"extra.gz", "gz", gz});
  f.push_back({"ntuser.dat", "dat", regf_file(8192)});
  f.push_back({"sistema.evtx", "evtx", evtx_file(1)});
  f.push_back({"correio.pst", "pst", pst_file(23, 9000, 9000)});
  f.push_back({"musica.mid", "mid", midi_file({300, 700})});
  const std::string rtf = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Zelt\\'f3 \\{texto\\} recuperado\\par}";
  f.push_back({"texto.rtf", "rtf", text(rtf)});
  f.push_back({"rede.pcap", "pcap", pcap_file(true, 65535, {60, 1514, 42, 590})});
  f.push_back({"rede-be.pcap", "pcap", pcap_file(false, 65535, {60, 1514, 42})});
  f.push_back({"rede.pcapng", "pcapng", pcapng_file(true, {60, 1514, 43, 98})});
  f.push_back({"som.aifc", "aif", aiff_file("AIFC", 3000)});
  return f;
}

std::vector<Planted> fixtures() {
  std::vector<Planted> f = tool_files();
  Bytes swf;
  for (const auto& p : f)
    if (p.name == "video.swf") swf = p.bytes;
  for (Planted& p : rar_files()) f.push_back(std::move(p));
  for (Planted& p : built_files(swf)) f.push_back(std::move(p));
  return f;
}

struct Hit {
  uint64_t offset;
  std::string ext;
  uint64_t size;
  bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Hit& h) { return o << h.ext << " " << h.size << " @" << h.offset; }

// The carving loop: every sector start past the skip mark whose first byte
// can begin a format is probed with 128 header bytes; a medium or high
// answer moves the skip mark past the file. A low answer does not, so the
// loop goes on inside that file: only hits at planted offsets are kept.
std::vector<Hit> carve(const ByteSource& src, ByteSpan image) {
  std::vector<Hit> hits;
  uint64_t skip = 0;
  for (uint64_t off = 0; off < image.size(); off += 512) {
    if (off < skip || !can_begin_match(image[off])) continue;
    const ByteSpan header = image.subspan(off, std::min<size_t>(kProbeHeaderBytes, image.size() - off));
    const CarveAnswer a = probe_signature(src, off, header, 8ull << 30);
    if (!a) continue;
    hits.push_back({off, std::string(a->ext), a->size});
    if (a->confidence != Confidence::Low) skip = off + a->size;
  }
  return hits;
}

TEST(MoreFormatsPlanted, FilesAreFoundWithExactExtensionAndLength) {
  const std::vector<Planted> files = fixtures();
  // Random gaps of 1 to 8 sectors between files; each file's slack up to
  // the next sector is zero, as on a freshly written disk.
  Bytes image = random_bytes(512 * 3, 1);
  std::vector<Hit> want;
  uint64_t seed = 300;
  for (const auto& f : files) {
    want.push_back({image.size(), f.ext, f.bytes.size()});
    image.insert(image.end(), f.bytes.begin(), f.bytes.end());
    // A file that ends exactly at a sector end still gets a zeroed sector,
    // so that a walk without a confirmed end stops at it.
    image.resize((image.size() + 512) / 512 * 512, 0);
    const Bytes gap = random_bytes(512 * (1 + seed % 8), seed);
    image.insert(image.end(), gap.begin(), gap.end());
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  }
  TempDir tmp;
  write_file(tmp / "disk.img", image);
  const auto src = open_file_source((tmp / "disk.img").string());
  std::vector<Hit> got = carve(*src, image);
  // Hits inside a low-confidence file are not files of their own here.
  std::vector<Hit> at_planted;
  for (const Hit& h : got)
    if (std::any_of(want.begin(), want.end(), [&](const Hit& w) { return w.offset == h.offset; }))
      at_planted.push_back(h);
  EXPECT_EQ(at_planted, want);
  EXPECT_EQ(got.size(), want.size()) << "hits at offsets where nothing was planted";
  for (size_t i = 0; i < files.size() && i < at_planted.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    const Bytes carved = read_exact_range(*src, at_planted[i].offset, at_planted[i].size);
    EXPECT_TRUE(carved == files[i].bytes);
    const CarveAnswer a = probe_bytes(*src, at_planted[i].offset);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->confidence == Confidence::Low, files[i].low);
  }
}

}  // namespace
}  // namespace zelto::test
