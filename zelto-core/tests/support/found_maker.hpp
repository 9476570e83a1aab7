#pragma once
// Found records for tests of the results explorer, built field by field:
//   file(7).named("IMG.JPG").in("a/b").dated_taken(86400).carved()

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "types/found.hpp"

namespace zelto::test {

struct FoundMaker {
  Found f;
  FoundMaker& named(std::string n) { f.name = std::move(n); return *this; }
  FoundMaker& in(std::string d) { f.dir = std::move(d); return *this; }
  FoundMaker& no_dir() { f.dir.reset(); return *this; }
  FoundMaker& cat(Category c) { f.category = c; return *this; }
  FoundMaker& sized(uint64_t s) { f.size = s; return *this; }
  FoundMaker& from(Origin o) { f.origin = o; return *this; }
  FoundMaker& carved() { f.origin = Origin::Carved; return *this; }
  FoundMaker& conf(Confidence c) { f.confidence = c; return *this; }
  FoundMaker& modified(int64_t t) { f.modified = t; return *this; }
  FoundMaker& created(int64_t t) { f.created = t; return *this; }
  FoundMaker& accessed(int64_t t) { f.accessed = t; return *this; }
  FoundMaker& taken(int64_t t) { f.taken = t; return *this; }
  FoundMaker& camera(std::string c) { f.camera = std::move(c); return *this; }
  FoundMaker& px(uint32_t w, uint32_t h) { f.px = std::make_pair(w, h); return *this; }
  FoundMaker& gps() { f.gps = true; return *this; }
  FoundMaker& sig(uint64_t s) { f.sig = s; return *this; }
  FoundMaker& note(std::string n) { f.note = std::move(n); return *this; }
  operator Found() const { return f; }  // NOLINT: meant to convert
};

// A file with this id, named "f<id>", 100 bytes, image, NTFS, low confidence,
// no dir, no times.
inline FoundMaker file(uint64_t id) {
  FoundMaker m;
  m.f.id = id;
  m.f.name = "f" + std::to_string(id);
  m.f.size = 100;
  return m;
}

}  // namespace zelto::test
