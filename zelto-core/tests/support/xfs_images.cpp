#include "support/xfs_images.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "fs/xfs/reader.hpp"
#include "recover/read_found.hpp"
#include "support/ntfs_mount.hpp"
#include "support/tools.hpp"

namespace zelto::test {

XfsScan scan_xfs_source(SourcePtr src, std::function<bool()> stop) {
  XfsScan out;
  out.source = std::move(src);
  std::atomic<uint64_t> ids{1};
  FsCtx ctx{out.source, ids, std::move(stop), {}, [&](Found f) { out.found.push_back(std::move(f)); }};
  out.report = scan_xfs(ctx, 0);
  return out;
}

XfsScan scan_xfs_file(const std::filesystem::path& img) { return scan_xfs_source(open_file_source(img.string())); }

Bytes xfs_found_bytes(const ByteSource& src, const Found& f) {
  Bytes out(f.size);
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = read_found_bytes(src, f, done, std::span<uint8_t>(out).subspan(done));
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

const Found* xfs_find(const std::vector<Found>& found, const std::string& dir, const std::string& name) {
  for (const Found& f : found) {
    if (f.name == name && f.dir.value_or("") == dir) return &f;
  }
  return nullptr;
}

std::string xfs_db(const std::filesystem::path& img, const std::string& commands) {
  return run("xfs_db -r " + commands + " " + shell_quote(img.string()) + " 2>&1");
}

uint64_t xfs_db_number(const std::filesystem::path& img, const std::string& commands, const std::string& field) {
  const std::string out = xfs_db(img, commands + " -c 'p " + field + "'");
  std::string quoted;
  for (char c : field) {
    if (c == '[' || c == ']' || c == '.') quoted += '\\';
    quoted += c;
  }
  const std::regex re(quoted + R"( = (0x[0-9a-f]+|\d+))");
  std::smatch m;
  if (!std::regex_search(out, m, re)) throw std::runtime_error("xfs_db gave no " + field + ": " + out);
  return std::stoull(m[1], nullptr, 0);
}

uint64_t xfs_db_byte(const std::filesystem::path& img, const std::string& what) {
  const std::string out = xfs_db(img, "-c 'convert " + what + " byte'");
  const std::regex re(R"(^0x[0-9a-f]+ \((\d+)\))");
  std::smatch m;
  if (!std::regex_search(out, m, re)) throw std::runtime_error("xfs_db convert: " + out);
  return std::stoull(m[1]);
}

std::vector<std::vector<uint64_t>> xfs_db_recs(const std::filesystem::path& img, const std::string& commands) {
  std::vector<std::vector<uint64_t>> out;
  std::istringstream in(xfs_db(img, commands + " -c 'p recs'"));
  const std::regex line(R"(^\d+:\[([0-9a-fx,]+)\])");
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (!std::regex_search(l, m, line)) continue;
    std::vector<uint64_t> rec;
    std::istringstream fields(m[1]);
    std::string f;
    while (std::getline(fields, f, ',')) rec.push_back(std::stoull(f, nullptr, 0));
    out.push_back(std::move(rec));
  }
  return out;
}

void put_be(Bytes& b, uint64_t at, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

}  // namespace zelto::test
