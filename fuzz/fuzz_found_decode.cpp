// The text decoder of found files: any input either decodes or fails with a
// JSON error that carries its position; what decodes writes back (compact and
// pretty) to text that decodes to the same record. Besides the raw input, the
// input's bytes are also applied as edits to a valid found list, so that the
// deeper paths (tagged locations, kept values, enumerations as maps) are
// reached from the first runs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.hpp"
#include "fuzz_support.hpp"
#include "types/codec.hpp"
#include "types/found.hpp"

namespace fuzz_found_decode_local {

const std::string kTemplate =
    R"([{"id":1,"name":"IMG \"1\".jpg","dir":"/DCIM","ext":"jpg","category":"image","size":10,)"
    R"("origin":{"carved":null},"confidence":"high","data":{"kind":"extents","extents":[{"offset":0,"len":10},)"
    R"([10,5,true]]},"modified":-1,"created":null,"accessed":2,"taken":null,"camera":"x\u00e9","px":[1,2],)"
    R"("gps":true,"sig":18446744073709551615,"note":null,"extra":{"a":[1.5e3,null]}},)"
    R"([2,"b",null,"",{"document":null},0,"ntfs","low",{"parts":[{"part":"bytes","bytes":"aGk="},)"
    R"({"len":4,"offset":1,"part":1},[2,9],{"part":"packed","offset":1,"disk_len":2,"ram_len":3,"skip":0,)"
    R"("len":3,"codec":{"zstd":{}}}],"kind":"parts"},null,null,null,null,null,null,false,null,"n"],)"
    R"({"id":3,"name":"c","ext":"","category":"other","size":0,"origin":"refs","confidence":"medium",)"
    R"("data":["resident",[0,255]]}])";

template <class T>
void check(std::string_view text) {
  T decoded;
  try {
    decoded = zelto::decode_text<T>(text);
  } catch (const zelto::CoreError& e) {
    if (e.kind() != zelto::CoreError::Kind::Json || e.text().find(" at line ") == std::string::npos) std::abort();
    return;
  }
  std::string compact;
  zelto::encode_compact(decoded, compact);
  if (!(zelto::decode_text<T>(compact) == decoded)) std::abort();
  std::string pretty;
  zelto::encode_pretty(decoded, pretty);
  if (!(zelto::decode_text<T>(pretty) == decoded)) std::abort();
}

ZELTO_FUZZ_TARGET(fuzz_found_decode) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<zelto::Found>(text);
  check<std::vector<zelto::Found>>(text);

  // Edits of the template: each 3 input bytes overwrite, insert or delete one
  // byte at a position.
  std::string edited = kTemplate;
  for (size_t i = 0; i + 3 <= size && !edited.empty(); i += 3) {
    const size_t pos = (size_t{data[i]} | size_t{data[i + 1]} << 8) % edited.size();
    const uint8_t b = data[i + 2];
    switch (data[i] & 3) {
      case 0: edited.insert(pos, 1, static_cast<char>(b)); break;
      case 1: edited.erase(pos, 1); break;
      default: edited[pos] = static_cast<char>(b); break;
    }
  }
  check<std::vector<zelto::Found>>(edited);
  return 0;
}

}  // namespace fuzz_found_decode_local
