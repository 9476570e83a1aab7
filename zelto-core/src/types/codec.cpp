/*
 * Out-of-line helpers for the codec templates: a paging hint for big lists, value names for error
 * messages and UTF-8 repair for strings put into JSON values. They share no state, and the u64
 * list decoder instantiates the templates here.
 */
#include "types/codec.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "text/utf8.hpp"

namespace zelto {
namespace codec_detail {

void advise_huge_pages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (bytes < 2 * kHuge) return;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Rounds inward to whole 2 MiB blocks, so memory outside the buffer is never advised: 5 MiB
  // starting at 3 MiB gives the range 4 to 8 MiB.
  const uintptr_t from = (a + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (a + bytes) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::string describe(const Json& v, bool kept) {
  switch (v.type()) {
    case Json::value_t::null: return std::string(json_msg::unexpected_null(kept));
    case Json::value_t::boolean: return json_msg::unexpected_bool(v.get<bool>());
    case Json::value_t::number_integer: return json_msg::unexpected_integer(v.get<int64_t>());
    case Json::value_t::number_unsigned: return json_msg::unexpected_integer(v.get<uint64_t>());
    case Json::value_t::number_float: return json_msg::unexpected_float(v.get<double>());
    case Json::value_t::string: return json_msg::unexpected_string(v.get_ref<const std::string&>());
    case Json::value_t::array: return std::string(json_msg::kSequence);
    case Json::value_t::binary: return "byte array";
    // Both leave the switch and are reported as a map.
    case Json::value_t::object:
    case Json::value_t::discarded: break;
  }
  return std::string(json_msg::kMap);
}

std::string utf8_repaired(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  std::string out;
  const auto* run = p;
  bool repaired = false;
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = utf8_sequence_length(p, end);
    if (n) {
      p += n;
      continue;
    }
    // One replacement adds two bytes net; further ones may grow the string.
    if (!repaired) out.reserve(s.size() + 2);
    repaired = true;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    out += "\xEF\xBF\xBD";
    // Steps over one byte only, so the next byte is judged afresh: "a\xFFb" becomes "a", U+FFFD,
    // "b".
    run = ++p;
  }
  if (!repaired) return std::string(s);
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  return out;
}

}  // namespace codec_detail

// A negative, float or non-numeric element throws CoreError, and no partial list is returned.
std::vector<uint64_t> u64_list_from_value(const nlohmann::json& value) {
  return decode_value<std::vector<uint64_t>>(value);
}

}  // namespace zelto
