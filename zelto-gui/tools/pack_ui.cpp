// zelto-pack-ui: the build tool that stores interface files in a program.
// Every file is brotli-compressed into a C++ source that defines one
// StoredTable, together with the page-side scripts the window injects and the
// policy hashes of those scripts and of the HTML files' inline scripts.
//
//   zelto-pack-ui --out FILE.cpp --name FUNCTION [--script FILE]...
//                 [--file /URL/PATH=FILE]...

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/sha.h>

#include "types/base64.hpp"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& data) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + 1024;
  std::string out(cap, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// The form in which the policy names a script: 'sha256-<base64 of digest>'.
std::string policy_hash(const std::string& script) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(script.data()), script.size(), digest);
  return "'sha256-" + zelto::base64::encode(std::span<const uint8_t>(digest, sizeof digest)) + "'";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The contents of the <script> elements without a src attribute, as the
// browser hashes them. A plain scan: the files are the program's own.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(at, tag_end - at);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return out;
}

// A C++ string literal of any bytes; octal escapes cannot run into the next
// character.
void literal(std::ostream& out, const std::string& bytes) {
  out << '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column > 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << '"';
}

struct Entry {
  std::string source;
  std::string data;
  std::string packed;
  std::vector<std::string> hashes;
};

int run(int argc, char** argv) {
  std::string out_path, name;
  std::vector<std::string> scripts;
  std::map<std::string, Entry> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--out") {
      out_path = v;
    } else if (a == "--name") {
      name = v;
    } else if (a == "--script") {
      scripts.push_back(read_all(v));
    } else if (a == "--file") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || v.empty() || v[0] != '/') throw std::runtime_error("bad --file " + v);
      std::string url = v.substr(0, eq);
      if (files.count(url)) throw std::runtime_error("path stored twice: " + url);
      files[url].source = v.substr(eq + 1);
    } else {
      throw std::runtime_error("unknown option " + a);
    }
  }
  if (out_path.empty() || name.empty()) throw std::runtime_error("--out and --name are required");

  for (auto& [url, e] : files) {
    e.data = read_all(e.source);
    e.packed = compress(e.data);
    if (url.size() > 5 && url.compare(url.size() - 5, 5, ".html") == 0)
      for (const std::string& s : inline_scripts(e.data)) e.hashes.push_back(policy_hash(s));
  }

  std::ostringstream o;
  o << "// Written by zelto-pack-ui at build time.\n#include \"files/stored_files.hpp\"\n\nnamespace zelto {\nnamespace {\n\n";
  size_t n = 0;
  for (auto& [url, e] : files) {
    o << "// " << url << " (" << e.data.size() << " bytes, " << e.packed.size() << " stored)\n";
    o << "const char data" << n << "[] =\n    ";
    literal(o, e.packed);
    o << ";\n";
    if (!e.hashes.empty()) {
      o << "constexpr std::string_view hashes" << n << "[] = {";
      for (const std::string& h : e.hashes) {
        literal(o, h);
        o << ", ";
      }
      o << "};\n";
    }
    ++n;
  }
  o << "\nconst StoredFile files[] = {\n";
  n = 0;
  for (auto& [url, e] : files) {
    o << "    {";
    literal(o, url);
    o << ", {data" << n << ", sizeof data" << n << " - 1}, " << e.data.size() << "u, ";
    if (e.hashes.empty())
      o << "{}";
    else
      o << "hashes" << n;
    o << "},\n";
    ++n;
  }
  if (files.empty()) o << "    {},\n";
  o << "};\n\nconstexpr std::string_view scripts[] = {\n";
  for (const std::string& s : scripts) {
    o << "    ";
    literal(o, s);
    o << ",\n";
  }
  if (scripts.empty()) o << "    {},\n";
  o << "};\n\nconstexpr std::string_view script_hashes[] = {\n";
  for (const std::string& s : scripts) {
    o << "    ";
    literal(o, policy_hash(s));
    o << ",\n";
  }
  if (scripts.empty()) o << "    {},\n";
  o << "};\n\n}  // namespace\n\n";
  o << "const StoredTable& " << name << "() {\n";
  o << "  static const StoredTable table{std::span(files, " << files.size() << "), std::span(scripts, "
    << scripts.size() << "), std::span(script_hashes, " << scripts.size() << ")};\n";
  o << "  return table;\n}\n\n}  // namespace zelto\n";

  // Written whole under a temporary name, so that an interrupted run leaves
  // no half file for the next build to compile.
  std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << o.str();
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) throw std::runtime_error("cannot rename to " + out_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelto-pack-ui: %s\n", e.what());
    return 1;
  }
}
