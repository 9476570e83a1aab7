// The metadata readers on files built here byte by byte, where the damage or
// the exact value wanted cannot be asked of a tool: picture headers, box
// walks, PDF strings and counts, ZIP directories and members, and the bounds
// on what one look at a file reads.

#include "meta/media.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "limits.hpp"
#include "support/counting_source.hpp"
#include "support/exif_builder.hpp"

namespace zelto {
namespace {

using test::CountingSource;

// The single extent maps file offset n to source offset n, so a read of the found file goes
// straight to the bytes a test built. The size comes from the caller and not from the source,
// which lets a test claim more bytes than the source holds.
Found whole(const std::string& ext, uint64_t size) {
  Found f;
  f.id = 1;
  f.name = "x." + ext;
  f.ext = ext;
  f.size = size;
  f.data.v = DataLoc::Extents{{Extent{0, size, false}}};
  return f;
}

// Claims exactly the buffer's size, so a short buffer here stands for a short file. Tests that
// need a false size, or a count of the bytes read, call extract_metadata themselves.
MediaMetadata meta_of(const Bytes& b, const std::string& ext) {
  MemorySource src(b);
  return extract_metadata(src, whole(ext, b.size()));
}

// Gives the value of the first field with this label. An absent row comes back as nullopt, which a
// test can tell from a row whose text is empty.
std::optional<std::string> row(const MediaMetadata& md, std::string_view label) {
  for (const auto& [l, v] : md.fields)
    if (l == label) return v;
  return std::nullopt;
}

// Overwrites four bytes in place, highest first: 1920 is 0x780 and becomes 00 00 07 80. The buffer
// must already reach at + 4, because the helper does not grow it.
void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Lowest byte first, the order BMP and ZIP fields use: 800 is 0x320 and becomes 20 03 00 00.
void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The casts keep one byte each: 640 is 0x280 and becomes 80 02.
void put_le16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The size field counts its own 8 bytes of header, so a payload of 100 bytes gives a box of 108.
// The type must be four characters long, since it is copied into bytes 4 to 7, just before the
// payload.
Bytes box(std::string_view type, const Bytes& payload) {
  Bytes b(8);
  put_be32(b, 0, static_cast<uint32_t>(payload.size() + 8));
  std::copy(type.begin(), type.end(), b.begin() + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// Joins the parts in the order given. Boxes nest by passing the result to box() as a payload, so a
// parent's size covers all its children.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Byte 0 of the payload stays 0, which is version 0 with 32-bit times: creation at 4, units per
// second at 12, duration in those units at 16. A duration of 61,000 at scale 1000 is therefore 61
// seconds.
Bytes mvhd_v0(uint32_t created, uint32_t scale, uint32_t duration) {
  Bytes p(100, 0);
  put_be32(p, 4, created);
  put_be32(p, 12, scale);
  put_be32(p, 16, duration);
  return box("mvhd", p);
}
// Width and height are 16.16 fixed point at 76 and 80. Just the whole part is written and the
// fraction stays zero: 1280 is 0x0500, so the width field reads 05 00 00 00.
Bytes tkhd_v0(uint16_t w, uint16_t h) {
  Bytes p(84, 0);
  p[76] = static_cast<uint8_t>(w >> 8), p[77] = static_cast<uint8_t>(w);
  p[80] = static_cast<uint8_t>(h >> 8), p[81] = static_cast<uint8_t>(h);
  return box("tkhd", p);
}

// Movie times count from 1904, and the first term is the number of seconds from there to 1970. The
// sum, 3,702,896,521, still fits the 32-bit field of a version 0 mvhd.
constexpr uint32_t kMac2021 = 2'082'844'800u + 1'620'051'721u;  // 2021-05-03T14:22:01Z

// The kind follows the extension and the size follows the bytes, so a header cut short loses its
// dimensions but keeps its kind.
TEST(Media, PictureHeadersAndKinds) {
  Bytes png(32, 0);
  // IHDR sits at 12, after the 8-byte signature and the 4-byte chunk length. Width and height
  // follow it at 16 and 20.
  std::copy_n("IHDR", 4, png.begin() + 12);
  put_be32(png, 16, 1920);
  put_be32(png, 20, 1080);
  Bytes gif = text_bytes("GIF89a");
  // The text gives just the six signature bytes. The buffer has to grow before the sizes can be
  // written at 6 and 8.
  gif.resize(16);
  put_le16(gif, 6, 640), put_le16(gif, 8, 480);
  Bytes bmp(32, 0);
  put_le32(bmp, 18, 800);
  // A negative BMP height marks rows stored top-down. Read as unsigned it would be 4,294,966,696,
  // while the case below wants 600.
  put_le32(bmp, 22, static_cast<uint32_t>(-600));
  struct Case {
    const char* ext;
    Bytes bytes;
    const char* kind;
    std::optional<std::pair<uint32_t, uint32_t>> px;
    // Null means that no row at all is expected, not a row with empty text.
    const char* dims;
  };
  // Each cut falls inside the height: 20 bytes end just before the PNG height at 20 to 23, 9 bytes
  // keep half of the GIF height at 8 and 9, and 25 bytes lack the last byte of the BMP height at
  // 22 to 25. Upper-case extensions must match too. PNG bytes under "tiff" or under no extension
  // give no kind, so the contents alone do not decide it.
  const Case cases[] = {
      {"png", png, "Imagem PNG", std::make_pair(1920u, 1080u), "1920 × 1080 px"},
      {"PNG", Bytes(png.begin(), png.begin() + 20), "Imagem PNG", std::nullopt, nullptr},
      {"gif", gif, "Imagem GIF", std::make_pair(640u, 480u), "640 × 480 px"},
      {"gif", Bytes(gif.begin(), gif.begin() + 9), "Imagem GIF", std::nullopt, nullptr},
      {"bmp", bmp, "Imagem BMP", std::make_pair(800u, 600u), "800 × 600 px"},
      {"bmp", Bytes(bmp.begin(), bmp.begin() + 25), "Imagem BMP", std::nullopt, nullptr},
      {"JPG", test::jpeg_with_exif(test::TiffBuilder(false).build(), 300, 200), "Imagem JPEG",
       std::make_pair(300u, 200u), "300 × 200 px"},
      {"tiff", png, "", std::nullopt, nullptr},
      {"", png, "", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    // The byte count tells apart the whole and the cut picture that share an extension.
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.bytes.size()));
    const MediaMetadata md = meta_of(c.bytes, c.ext);
    EXPECT_EQ(md.kind, c.kind);
    EXPECT_EQ(md.px, c.px);
    if (c.dims) {
      // Comparing the full list also fails on an extra row, not just on a wrong one.
      EXPECT_EQ(md.fields, (std::vector<LabelledText>{{"Dimensões", c.dims}}));
    } else {
      EXPECT_TRUE(md.fields.empty());
    }
  }
}

TEST(Media, VideoBoxes) {
  const Bytes ftyp = box("ftyp", text_bytes("isom\0\0\2\0"));
  struct Case {
    const char* name;
    Bytes file;
    std::vector<LabelledText> rows;
  };
  Bytes many;  // 64 boxes before the moov
  // Each free box is 8 + 4 = 12 bytes, so dropping the last 12 bytes in a case below removes
  // exactly one box and makes the moov number 64.
  for (int i = 0; i < 64; ++i) many = cat({many, box("free", Bytes(4, 0))});
  // At scale 1 the duration is 3725 seconds, that is 3600 + 2 * 60 + 5, shown as 1:02:05.
  const Bytes moov = box("moov", cat({mvhd_v0(kMac2021, 1, 3725), box("trak", tkhd_v0(1280, 720))}));
  // A 64-bit sized moov: its payload starts after the 16-byte header.
  Bytes big_moov(16, 0);
  // A 32-bit size of 1 says that the real size is a 64-bit number at bytes 8 to 15, right after
  // the type.
  put_be32(big_moov, 0, 1);
  std::copy_n("moov", 4, big_moov.begin() + 4);
  const Bytes inner = cat({mvhd_v0(kMac2021, 1000, 61'000)});
  // This is the low half of the 64-bit size; the high half at 8 stays zero. The total includes the
  // 16-byte header: one mvhd of 108 bytes gives 124.
  put_be32(big_moov, 12, static_cast<uint32_t>(inner.size() + 16));
  big_moov = cat({big_moov, inner});
  // A free box whose 64-bit size would wrap the walk past the top back to 0.
  Bytes wrap(16, 0);
  put_be32(wrap, 0, 1);
  std::copy_n("free", 4, wrap.begin() + 4);
  // With all eight bytes at 0xFF, position plus size overflows 64 bits. The walk must end at this
  // box, so the sound moov behind it yields no rows.
  for (int i = 8; i < 16; ++i) wrap[i] = 0xFF;
  // A creation time of 0 gives no date row, while the duration of 600 * 59 units at scale 600
  // still gives 59 seconds. A box size of 4 cannot even hold its own header and ends the walk
  // before the moov. A track with width 0 gives no dimensions, even though its height is 720.
  const Case cases[] = {
      {"date, duration, size", cat({ftyp, moov}),
       {{"Gravado em (metadado)", "2021-05-03T14:22:01"}, {"Duração", "1:02:05"}, {"Dimensões", "1280 × 720 px"}}},
      {"creation 0", cat({ftyp, box("moov", mvhd_v0(0, 600, 600 * 59))}), {{"Duração", "0:00:59"}}},
      {"moov after 64 boxes", cat({many, moov}), {}},
      {"moov as box 64", cat({Bytes(many.begin(), many.end() - 12), moov}),
       {{"Gravado em (metadado)", "2021-05-03T14:22:01"}, {"Duração", "1:02:05"}, {"Dimensões", "1280 × 720 px"}}},
      {"64-bit moov", cat({ftyp, big_moov}), {{"Gravado em (metadado)", "2021-05-03T14:22:01"}, {"Duração", "0:01:01"}}},
      {"wrapping size", cat({ftyp, wrap, moov}), {}},
      {"size below 8", cat({Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}, moov}), {}},
      {"zero track size", cat({ftyp, box("moov", box("trak", tkhd_v0(0, 720)))}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaMetadata md = meta_of(c.file, "mp4");
    // The kind is expected in every case, including those where the walk finds nothing.
    EXPECT_EQ(md.kind, "Mídia MP4/MOV");
    EXPECT_EQ(md.fields, c.rows);
    // A video's size appears as a row but leaves px unset, unlike a picture's.
    EXPECT_FALSE(md.px);
  }
}

TEST(Media, VideoReadsAtMostFourMiBOfMoov) {
  // A moov of 6 MiB whose mvhd lies beyond the first 4 MiB: never seen.
  const Bytes pad = box("free", Bytes(5u << 20, 0));
  // The padding is the moov's first child, so the mvhd starts more than 5 MiB into the payload,
  // past what may be read.
  const Bytes file = cat({box("moov", cat({pad, mvhd_v0(kMac2021, 1, 10)}))});
  CountingSource src(file);
  const MediaMetadata md = extract_metadata(src, whole("mov", file.size()));
  EXPECT_TRUE(md.fields.empty());
  // The allowance is the moov bound plus one 16-byte header for each top-level box the walk may
  // visit.
  EXPECT_LE(src.bytes_read(), limits::kMaxMetaMoovBytes + 16 * limits::kMaxMetaTopBoxes);
  // A file claiming huge sizes box after box reads only headers.
  Bytes huge;
  // Size 1 sends the reader to the 64-bit field, which says 16, so each box is a bare header and
  // the next one follows at once.
  for (int i = 0; i < 100; ++i) huge = cat({huge, Bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 16}});
  CountingSource src2(huge);
  // The file is claimed to be 1 TiB, so its stated size gives the walk no early reason to stop.
  extract_metadata(src2, whole("mp4", 1ull << 40));
  EXPECT_LE(src2.bytes_read(), 16u * limits::kMaxMetaTopBoxes);
}

TEST(Media, PdfStrings) {
  struct Case {
    std::string text;
    std::string key;
    // With nullopt, no occurrence of the key is followed by a string that can be read.
    std::optional<std::string> want;
  };
  // Doubled backslashes are C++ escapes, so the reader sees \363, octal for 0xF3, which is ó. An
  // octal escape takes at most three digits: \0611 is "1" and then a plain "1". FEFF marks UTF-16,
  // where a pair of surrogates joins into one character and a lone one becomes U+FFFD. In "00 4"
  // the unpaired digit is dropped, and the half unit with it. A key followed by a reference, a
  // dictionary or a longer name is passed over for the next one. Text is cut at 400 characters.
  const Case cases[] = {
      {"/Title (Relat\\363rio \\(final\\))", "/Title", "Relatório (final)"},
      {"/Title <FEFF00410042>", "/Title", "AB"},
      {"/Title <FE FF 00 41 00 4>", "/Title", "A"},
      {"/Title 12 0 R /Other (x) /Title (Second)", "/Title", "Second"},
      {"/TitleX (no) /Title\r\n\t(yes)", "/Title", "yes"},
      {"/Title <</Sub (no)>> /Title (yes)", "/Title", "yes"},
      {"/Title (a(b)c) rest)", "/Title", "a(b)c"},
      {"/Title (tab\\tcr\\rlf\\n\\\\ \\q)", "/Title", "tab\tcr\rlf\n\\ q"},
      {"/Title (\\101\\0611)", "/Title", "A11"},
      {"/Title (\\777)", "/Title", "\xC3\xBF"},  // 511 mod 256 = ÿ as Latin-1
      {"/Title (end\\", "/Title", "end\\"},
      {"/Title (unclosed", "/Title", "unclosed"},
      {"/Title", "/Title", std::nullopt},
      {"/Title   ", "/Title", std::nullopt},
      {"/Title 5 /Title", "/Title", std::nullopt},
      {"/Title <FEFFD800>", "/Title", "\xEF\xBF\xBD"},
      {"/Title <FEFFD83DDE00>", "/Title", "\xF0\x9F\x98\x80"},
      {"/Title (\xE9t\xE9)", "/Title", "\xC3\xA9t\xC3\xA9"},
      {"/Title (" + std::string(500, 'a') + ")", "/Title", std::string(400, 'a')},
  };
  for (const Case& c : cases) {
    // Trimming the trace keeps the case of 500 letters readable when it fails.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(pdf_tokens(c.text, c.key), c.want);
  }
}

TEST(Media, PdfRows) {
  // Puts a version line ahead of the body, so the version row is expected in each case built
  // through it.
  auto pdf = [](const std::string& body) { return text_bytes("%PDF-1.7\n" + body); };
  struct Case {
    const char* name;
    Bytes file;
    std::vector<LabelledText> rows;
  };
  // Of the nine digits in the last /Count just eight are taken, giving 99999999, and /Count12 is
  // another name. A date loses its offset, eight digits alone mean midnight, and four digits are
  // too few and stay as written. A doubled D: prefix is skipped, and a ninth digit is ignored.
  const Case cases[] = {
      {"full",
       pdf("<< /Title (T) /Author (A) /Subject (S) /Creator (C) /Producer (P) /CreationDate (D:20210503142201+02'00') "
           "/ModDate (D:20210503) >> /Type /Pages /Count 3 /Kids [] /Count 12 /Count12 /Count 999999999 /Encrypt 5 0 R"),
       {{"Versão do PDF", "1.7"},
        {"Título", "T"},
        {"Autor", "A"},
        {"Assunto", "S"},
        {"Criado com", "C"},
        {"Gerado por", "P"},
        {"Criado em", "2021-05-03T14:22:01"},
        {"Modificado em", "2021-05-03T00:00:00"},
        {"Páginas (aprox.)", "99999999"},
        {"Criptografado", "sim"}}},
      {"short date stays", pdf("/CreationDate (D:2021)"), {{"Versão do PDF", "1.7"}, {"Criado em", "D:2021"}}},
      {"odd digits", pdf("/CreationDate (D:D:202105031)"), {{"Versão do PDF", "1.7"}, {"Criado em", "2021-05-03T00:00:00"}}},
      {"no count digits", pdf("/Count x /Count"), {{"Versão do PDF", "1.7"}}},
      {"short version", text_bytes("%PDF-1"), {{"Versão do PDF", "1"}}},
      {"no header", text_bytes("hello /Title (x)"), {{"Título", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaMetadata md = meta_of(c.file, "pdf");
    // Even the file without a %PDF header keeps this kind, because the extension decides it.
    EXPECT_EQ(md.kind, "Documento PDF");
    EXPECT_EQ(md.fields, c.rows);
  }
}

TEST(Media, PdfIsReadInItsFirstAndLastNinetySixKiB) {
  // Fills the file with spaces so that the title at info_at is the one thing to find after the
  // header. The 14 bytes of the title must fit before the end of the file.
  auto file_of = [](size_t size, size_t info_at) {
    Bytes b(size, ' ');
    const std::string head = "%PDF-1.4\n";
    std::copy(head.begin(), head.end(), b.begin());
    const std::string info = "/Title (Late)";
    std::copy(info.begin(), info.end(), b.begin() + info_at);
    return b;
  };
  // 150 KiB with the dictionary in its last 50 KiB: not examined.
  EXPECT_EQ(meta_of(file_of(150 << 10, 110 << 10), "pdf").fields,
            (std::vector<LabelledText>{{"Versão do PDF", "1.4"}}));
  // 300 KiB with it in the last 96 KiB: found; in the middle: not.
  EXPECT_EQ(row(meta_of(file_of(300 << 10, 250 << 10), "pdf"), "Título"), "Late");
  // The last 96 KiB of 300 start at 204 KiB. An offset of 150 KiB lies between the two parts,
  // while 250 KiB lies in the second.
  EXPECT_EQ(row(meta_of(file_of(300 << 10, 150 << 10), "pdf"), "Título"), std::nullopt);
  CountingSource src(file_of(8 << 20, 100));
  extract_metadata(src, whole("pdf", 8 << 20));
  // However large the file, two parts are the limit: here at most 192 KiB out of 8 MiB.
  EXPECT_LE(src.bytes_read(), 2 * limits::kMetaPdfPartBytes);
}

TEST(Media, XmlTextAndDates) {
  struct Case {
    const char* xml;
    const char* tag;
    std::optional<std::string> want;
  };
  // A self-closing tag counts as the answer, so the later element with text is not consulted. The
  // name must match whole, and attributes are skipped. Entities are decoded once: &amp;lt; gives
  // &lt; and not <, while numeric references stay as written. Inner markup is returned raw, and an
  // element left open gives nothing.
  const Case cases[] = {
      {"<dc:title>A &amp; B</dc:title>", "dc:title", "A & B"},
      {"<dc:title/><dc:title>later</dc:title>", "dc:title", std::nullopt},
      {"<dc:titles>no</dc:titles><dc:title a=\"1\">yes</dc:title>", "dc:title", "yes"},
      {"<dc:title>&lt;&gt;&quot;&apos;&amp;lt;&#233;</dc:title>", "dc:title", "<>\"'&lt;&#233;"},
      {"<dc:title>open", "dc:title", std::nullopt},
      {"<dc:title", "dc:title", std::nullopt},
      {"<Pages>3</Pages>", "Pages", "3"},
      {"<a><b>x</b></a>", "a", "<b>x</b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(xml_text(c.xml, c.tag), c.want) << c.xml;
  const std::pair<const char*, const char*> dates[] = {
      {"2021-05-03T14:22:01.123Z", "2021-05-03T14:22:01"},
      {"2021-05-03T14:22:01Z", "2021-05-03T14:22:01Z"},
      {"2021-05-03T14:22:01+02:00", "2021-05-03T14:22:01"},
      {"2021-05-03", "2021-05-03"},
      {"yesterday at noon, roughly", "yesterday at noon, roughly"},
  };
  // Text of exactly 20 characters ending in Z is kept, while a fraction or an offset is cut back
  // to the 19 characters up to the seconds. The last sample is longer than 19 too but has no date
  // shape, so it must come back whole.
  for (const auto& [in, want] : dates) EXPECT_EQ(trim_iso_date(in), want) << in;
}

// ---- ZIP, built here where the damage is the point

struct Member {
  std::string name;
  // Holds the content before compression; make_zip compresses it when deflate is set.
  Bytes data;
  bool deflate = false;
};

Bytes raw_deflate(const Bytes& in) {
  z_stream z{};
  // Negative window bits give bare deflate data without zlib's header and checksum, which is the
  // form ZIP stores as method 8.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so the single call with Z_FINISH can complete
  // without a loop.
  Bytes out(deflateBound(&z, in.size()));
  // zlib declares next_in without const by default, but it does not write to the input.
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A ZIP of these members; `claim` rewrites entry fields before writing.
Bytes make_zip(const std::vector<Member>& members,
               const std::function<void(Bytes& entry, size_t i)>& claim = nullptr, uint16_t total_claim = 0) {
  // Local headers with data and directory entries grow side by side and are joined at the end, as
  // the directory must follow all the members.
  Bytes out, dir;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const Bytes data = m.deflate ? raw_deflate(m.data) : m.data;
    // The checksum at 14 stays zero here, as it does in the directory entry, so members from this
    // builder can be read only by code that does not insist on it.
    Bytes local(30, 0);
    put_le32(local, 0, 0x04034b50);
    put_le16(local, 8, m.deflate ? 8 : 0);
    put_le32(local, 18, static_cast<uint32_t>(data.size()));
    put_le32(local, 22, static_cast<uint32_t>(m.data.size()));
    put_le16(local, 26, static_cast<uint16_t>(m.name.size()));
    Bytes entry(46, 0);
    put_le32(entry, 0, 0x02014b50);
    put_le16(entry, 10, m.deflate ? 8 : 0);
    put_le32(entry, 20, static_cast<uint32_t>(data.size()));
    put_le32(entry, 24, static_cast<uint32_t>(m.data.size()));
    put_le16(entry, 28, static_cast<uint16_t>(m.name.size()));
    // out.size() is the offset of this member's local header just because that header has not been
    // appended yet. Moving the appends above this line would break each entry.
    put_le32(entry, 42, static_cast<uint32_t>(out.size()));
    // Runs before the name is appended, so a test changes just the 46 fixed bytes. The local
    // header keeps the true values, and a false name length does not alter the name itself.
    if (claim) claim(entry, i);
    entry.insert(entry.end(), m.name.begin(), m.name.end());
    dir.insert(dir.end(), entry.begin(), entry.end());
    out.insert(out.end(), local.begin(), local.end());
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  Bytes end(22, 0);
  put_le32(end, 0, 0x06054b50);
  // Zero means the true number of members, so a claim of zero entries cannot be made this way.
  put_le16(end, 10, total_claim ? total_claim : static_cast<uint16_t>(members.size()));
  put_le32(end, 12, static_cast<uint32_t>(dir.size()));
  put_le32(end, 16, static_cast<uint32_t>(out.size()));
  return cat({out, dir, end});
}

const char* kCore =
    "<?xml version=\"1.0\"?><cp:coreProperties><dc:title>Relatório &amp; anexos</dc:title><dc:creator>Ana</dc:creator>"
    "<cp:lastModifiedBy>Bruno</cp:lastModifiedBy><dcterms:created xsi:type=\"dcterms:W3CDTF\">"
    "2021-05-03T14:22:01Z</dcterms:created><dcterms:modified>2021-05-04T08:00:00.5Z</dcterms:modified>"
    "</cp:coreProperties>";

TEST(Media, OfficeMembersStoredAndDeflated) {
  // The order counts, since the lists are compared whole: rows from core.xml come first, then
  // those from app.xml. The creation date keeps its Z, while the modification date loses ".5Z".
  const std::vector<LabelledText> want = {{"Título", "Relatório & anexos"},
                                          {"Autor", "Ana"},
                                          {"Última modificação por", "Bruno"},
                                          {"Criado em", "2021-05-03T14:22:01Z"},
                                          {"Modificado em", "2021-05-04T08:00:00"},
                                          {"Aplicativo", "Writer"},
                                          {"Páginas", "7"}};
  const Bytes app = text_bytes("<Properties><Application>Writer</Application><Pages>7</Pages></Properties>");
  for (bool deflate : {false, true}) {
    // Another member comes first, so the reader has to find its files by name and not by position.
    const Bytes zip = make_zip({{"[Content_Types].xml", text_bytes("<x/>"), deflate},
                                {"docProps/core.xml", text_bytes(kCore), deflate},
                                {"docProps/app.xml", app, deflate}});
    const MediaMetadata md = meta_of(zip, "docx");
    EXPECT_EQ(md.kind, "Documento Office");
    EXPECT_EQ(md.fields, want) << deflate;
  }
  // A trailing comment after the end record, as long as one can be.
  Bytes commented = make_zip({{"meta.xml", text_bytes("<office><dc:title>Ata</dc:title></office>"), true}});
  // The last two bytes of the end record hold the comment's length. They must be set before the
  // buffer grows, while size() - 2 still points at them.
  put_le16(commented, commented.size() - 2, 65535);
  // The end record's signature also begins with P, so a search back from the end meets a possible
  // start at each byte of the comment.
  commented.resize(commented.size() + 65535, 'P');
  const MediaMetadata odt = meta_of(commented, "odt");
  EXPECT_EQ(odt.kind, "Documento OpenDocument");
  EXPECT_EQ(odt.fields, (std::vector<LabelledText>{{"Título", "Ata"}}));
}

TEST(Media, HostileZips) {
  const Bytes core = text_bytes(kCore);
  // A member that claims 4 GiB stored while 10 bytes uncompressed: at most
  // the bound is read.
  {
    const Bytes zip = make_zip({{"docProps/core.xml", core}},
                               [](Bytes& e, size_t) { put_le32(e, 20, 0xFFFFFFFFu); });
    CountingSource src(zip);
    const auto entries = read_zip_member(src, whole("docx", zip.size()));
    ASSERT_EQ(entries.size(), 1u);
    // The directory reader reports the claim unchanged; the limit is applied when the member is
    // read.
    EXPECT_EQ(entries[0].compressed, 0xFFFFFFFFu);
    const auto text = inflate_zip_member(src, whole("docx", zip.size()), entries, "docProps/core.xml");
    ASSERT_TRUE(text);  // cut at the end of the file
    EXPECT_LE(src.bytes_read(), zip.size() * 4);  // tail, directory, header, member
  }
  // A member of 5 MiB uncompressed is not read at all.
  {
    Bytes big = text_bytes("<dc:title>big</dc:title>");
    // Spaces compress to very little, so the refusal has to come from the stated uncompressed size
    // and not from the data's length.
    big.resize(5u << 20, ' ');
    const Bytes zip = make_zip({{"docProps/core.xml", big, true}});
    EXPECT_TRUE(meta_of(zip, "docx").fields.empty());
  }
  // A member whose deflate data inflates far beyond its claimed size stops
  // at the bound (a bomb: 16 MiB of zeros claimed as 100 bytes).
  {
    Bytes zeros(16u << 20, 0);
    // The false size of 100 passes a check made in advance, which leaves the limit during
    // inflation to stop the output.
    const Bytes zip = make_zip({{"meta.xml", zeros, true}}, [](Bytes& e, size_t) { put_le32(e, 24, 100); });
    MemorySource src(zip);
    const Found f = whole("odt", zip.size());
    const auto text = inflate_zip_member(src, f, read_zip_member(src, f), "meta.xml");
    ASSERT_TRUE(text);
    // Output that reaches the limit is returned cut short, not thrown away.
    EXPECT_EQ(text->size(), limits::kMaxZipMemberBytes);
  }
  // Damaged deflate data gives nothing.
  {
    Bytes zip = make_zip({{"meta.xml", text_bytes("<dc:title>x</dc:title>"), false}},
                         [](Bytes& e, size_t) { put_le16(e, 10, 8); });
    // The data starts after the 30-byte local header and the 8 letters of "meta.xml". The low
    // three bits of 0xFF mark a final block of type 3.
    zip[30 + 8] = 0xFF;  // block type 3: invalid
    MemorySource src(zip);
    const Found f = whole("odt", zip.size());
    EXPECT_FALSE(inflate_zip_member(src, f, read_zip_member(src, f), "meta.xml"));
  }
  // An end record claiming 60,000 entries over a directory that holds 6,000:
  // 5,000 are read.
  {
    std::vector<Member> many;
    for (int i = 0; i < 6000; ++i) many.push_back({"f" + std::to_string(i), {}, false});
    const Bytes zip = make_zip(many, nullptr, 60000);
    MemorySource src(zip);
    // The result matches neither the claimed 60,000 nor the 6,000 present: the limit decides.
    EXPECT_EQ(read_zip_member(src, whole("xlsx", zip.size())).size(), limits::kMaxZipEntries);
  }
  // Offsets near the top of their range, a directory past the end, a local
  // header elsewhere: no entries or no member, never a wrap.
  {
    Bytes zip = make_zip({{"docProps/core.xml", core}});
    Bytes bad_dir = zip;
    // Six bytes before the end of the 22-byte end record is its offset 16, where the directory's
    // position is stored.
    put_le32(bad_dir, bad_dir.size() - 6, 0xFFFFFFF0u);
    EXPECT_TRUE(meta_of(bad_dir, "docx").fields.empty());
    Bytes bad_local = make_zip({{"docProps/core.xml", core}},
                               [](Bytes& e, size_t) { put_le32(e, 42, 0xFFFFFFFFu); });
    EXPECT_TRUE(meta_of(bad_local, "docx").fields.empty());
    // A name of 60,000 bytes would run far past the directory, so the entry must be refused.
    Bytes long_name = make_zip({{"docProps/core.xml", core}}, [](Bytes& e, size_t) { put_le16(e, 28, 60000); });
    EXPECT_TRUE(meta_of(long_name, "docx").fields.empty());
    // Half the file has no end record, yet the kind is still given.
    EXPECT_EQ(meta_of(Bytes(zip.begin(), zip.begin() + zip.size() / 2), "docx").kind, "Documento Office");
  }
}

TEST(Media, OfficeReadsStayWithinTheBounds) {
  // A directory of 8 MiB is read; one larger is refused before reading.
  const Bytes core = text_bytes(kCore);
  CountingSource src(make_zip({{"docProps/core.xml", core}}, [](Bytes& e, size_t) {
    put_le32(e, 20, 0xFFFFFF00u);  // stored, claims nearly 4 GiB
  }));
  extract_metadata(src, whole("docx", src.size()));
  // The archive is tiny, so a read sized by the claim of nearly 4 GiB would go far over this sum.
  EXPECT_LE(src.bytes_read(), limits::kZipTailBytes + 2 * src.size());
}

TEST(Media, ReadErrorsKeepWhatWasRead) {
  // A file whose bytes lie past the end of its source: reads come up short.
  Bytes png(24, 0);
  std::copy_n("IHDR", 4, png.begin() + 12);
  put_be32(png, 16, 7);
  put_be32(png, 20, 9);
  MemorySource src(png);
  // Claims 1000 bytes over a source of 24, as when the end of a file is missing.
  Found f = whole("png", 1000);
  EXPECT_EQ(read_found_range(src, f, 0, 32).size(), 24u);
  // The height ends at byte 23, so the 24 bytes that did arrive are just enough for both numbers.
  EXPECT_EQ(extract_metadata(src, f).px, std::make_pair(7u, 9u));
  // Offset 2000 lies past even the claimed size. The next check starts inside it but asks for no
  // bytes, and both give an empty result.
  EXPECT_TRUE(read_found_range(src, f, 2000, 10).empty());
  EXPECT_TRUE(read_found_range(src, f, 999, 0).empty());
}

}  // namespace
}  // namespace zelto
