#include "support/tools.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "hash/multi_hasher.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  fs::path base = fixture_dir() / "tmp";
  fs::create_directories(base);
  std::string tmpl = (base / "t-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string run(const std::string& command) {
  std::string full = command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run: " << command;
    return {};
  }
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << out;
  return out;
}

bool have_tool(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string loop_mount_unavailable() {
  if (geteuid() != 0) return "loop mounts need root";
  if (!have_tool("losetup") || !have_tool("mount")) return "no losetup or mount";
  return "";
}

void require_tool(const std::string& name) {
  if (have_tool(name)) return;
  // Thrown rather than FAIL(): a fatal failure would only leave this helper,
  // and the test would carry on without its tool.
  throw std::runtime_error("required tool missing: " + name + " (scripts/install-deps installs it)");
}

void write_file(const fs::path& p, ByteSpan bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

namespace {

// The whole content of a file (empty when it cannot be opened), read in large
// pieces: a byte-at-a-time read of a program or an image tens of megabytes
// long took seconds in the sanitized build. Each piece goes through one
// buffer and is appended: growing the result first would clear every byte
// before the read writes it, a pass over fixtures of hundreds of megabytes.
template <class Out>
Out read_whole(const fs::path& p) {
  Out out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  constexpr size_t kPiece = size_t{1} << 20;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  const auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  for (;;) {
    const ssize_t n = ::read(fd, piece.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), piece.get(), piece.get() + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

Bytes read_file(const fs::path& p) { return read_whole<Bytes>(p); }

std::string read_text(const fs::path& p) { return read_whole<std::string>(p); }

void write_text(const fs::path& p, std::string_view text) {
  if (p.has_parent_path() && !fs::exists(p.parent_path())) fs::create_directories(p.parent_path());
  write_file(p, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CoreError& e) {
    return e.display();
  }
  return "";
}

fs::path cached_fixture(const std::string& name, const std::vector<std::string>& recipe_files,
                        const std::function<void(const fs::path& dir, const fs::path& out)>& build) {
  MultiHasher h;
  for (const std::string& f : recipe_files) {
    const fs::path p = source_dir() / f;
    if (!fs::is_regular_file(p)) throw std::runtime_error("fixture recipe missing: " + p.string());
    const std::string text = f + "\n" + read_text(p);
    h.update(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  const std::string key = h.finish().sha256.substr(0, 16);
  const fs::path n(name);
  const fs::path target = fixture_dir() / (n.stem().string() + "-" + key + n.extension().string());
  if (fs::exists(target)) return target;
  // Tests run side by side often ask for the same fixture at once: one makes
  // it while the others wait on its lock and then take the finished one.
  // The lock is released when the descriptor closes (never inherited by the
  // tools the builder starts).
  const fs::path lock_path = fixture_dir() / ("." + target.filename().string() + ".lock");
  const UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock) throw fs::filesystem_error("cannot open fixture lock", lock_path, std::error_code(errno, std::generic_category()));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw fs::filesystem_error("cannot lock fixture", lock_path, std::error_code(errno, std::generic_category()));
  }
  if (fs::exists(target)) return target;
  TempDir tmp;
  const fs::path out = tmp / n.filename().string();
  build(tmp.path(), out);
  if (!fs::exists(out)) throw std::runtime_error("fixture builder made nothing: " + name);
  // The scratch folder lies in the fixture folder's file system, so the
  // finished fixture appears whole. One made meanwhile by another test
  // process stays: fixtures made by the kernel or by timing differ from build
  // to build, and a test that reads its fixture twice (ours, then a tool's
  // view) must see the same file both times.
  if (::renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err != EEXIST && err != ENOTEMPTY)
      throw fs::filesystem_error("cannot cache fixture", out, target, std::error_code(err, std::generic_category()));
  }
  return target;
}

std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::string sha256_hex(ByteSpan bytes) {
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_encode(ByteSpan(md, sizeof md));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace zelto::test
