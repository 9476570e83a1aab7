/*
 * Converts image formats and results between their typed records and text. Decoding a format and
 * encoding a result are left to the codec, while the debugging text is put together by hand: the
 * visitor writes the variant's name, then sends the fields through DebugFields into the same
 * string.
 */
#include "types/imaging.hpp"

#include <type_traits>

#include "text/quoted.hpp"
#include "types/codec.hpp"

namespace zelto {

ImageFormat image_format_from_value(const nlohmann::json& value) { return decode_value<ImageFormat>(value); }

std::string image_result_to_json(const ImageResult& result) {
  std::string out;
  encode_pretty(result, out);
  return out;
}

namespace {

struct DebugFields {
  std::string& out;
  bool first = true;
  // The first field opens the brace and later ones add a comma. close() reads the same flag, so a
  // variant without fields stays a bare "Raw".
  void sep(std::string_view name) {
    out += first ? " { " : ", ";
    first = false;
    out += name;
    out += ": ";
  }
  void text(std::string_view name, std::string_view v) {
    sep(name);
    out += quoted_literal(v);
  }
  void number(std::string_view name, uint64_t v) {
    sep(name);
    out += std::to_string(v);
  }
  void close() {
    if (!first) out += " }";
  }
};

}  // namespace

std::string image_format_debug(const ImageFormat& format) {
  std::string out;
  std::visit(
      [&]<class V>(const V& v) {
        // Refers to out rather than owning text, so the name appended next comes before any field.
        DebugFields f{out};
        if constexpr (std::is_same_v<V, ImageFormat::Raw>) {
          out += "Raw";
        } else if constexpr (std::is_same_v<V, ImageFormat::E01>) {
          out += "E01";
          f.text("case_number", v.case_number);
          f.text("description", v.description);
          f.text("evidence_number", v.evidence_number);
          f.text("examiner", v.examiner);
          f.text("notes", v.notes);
          f.number("segment_mib", v.segment_mib);
          f.number("compression", v.compression);
        } else {
          out += "Aff4";
          f.text("case_number", v.case_number);
          f.text("examiner", v.examiner);
          f.text("evidence_number", v.evidence_number);
          f.text("notes", v.notes);
        }
        f.close();
      },
      format.v);
  return out;
}

}  // namespace zelto
