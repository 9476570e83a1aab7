#pragma once
// Found files for the explorer's benchmarks (bench_explorer, and the test
// server zelto-serve-filled --made behind bench/explorer_serve.py): names
// like a camera's and a user's (IMG_0001234.JPG, relatório 12.docx, Árvore
// 9.png …), 40,000 folders up to four deep, 40 cameras, dates over 15 years,
// fingerprints with about one file in ten a duplicate, and one file in five
// carved. The same seed gives the same files.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "types/found.hpp"

namespace zelto::bench {

inline Found make_found(uint64_t id, std::mt19937_64& rng) {
  static const char* const kTop[] = {"Users/ana", "Users/joao", "DCIM", "Documentos", "home/maria", "Fotos (2)"};
  static const char* const kMid[] = {"Pictures", "Documents", "Vídeos", "Downloads", "Área de Trabalho", "Backup"};
  Found f;
  f.id = id;
  char name[80];
  const uint64_t kind = rng() % 10;
  if (kind < 5) {
    std::snprintf(name, sizeof name, "IMG_%07llu.JPG", static_cast<unsigned long long>(rng() % 9'000'000));
    f.ext = "jpg";
    f.category = Category::Image;
  } else if (kind < 7) {
    std::snprintf(name, sizeof name, "relatório %llu.docx", static_cast<unsigned long long>(rng() % 100000));
    f.ext = "docx";
    f.category = Category::Document;
  } else if (kind < 8) {
    std::snprintf(name, sizeof name, "Árvore %llu.png", static_cast<unsigned long long>(rng() % 100000));
    f.ext = "png";
    f.category = Category::Image;
  } else {
    std::snprintf(name, sizeof name, "photo_2019_summer_holiday_%06llu.jpg",
                  static_cast<unsigned long long>(rng() % 1000000));
    f.ext = "jpg";
    f.category = Category::Image;
  }
  f.name = name;
  f.size = rng() % (8u << 20);
  f.confidence = static_cast<Confidence>(rng() % 3);
  if (rng() % 5 == 0) {
    f.origin = Origin::Carved;
  } else {
    f.origin = Origin::Ntfs;
    const uint64_t folder = rng() % 40000;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "/" + text.
    std::string dir = kTop[folder % 6];
    dir += '/';
    dir += kMid[(folder / 6) % 6];
    if (folder % 3) {
      dir += '/';
      dir += std::to_string(2008 + folder % 15);
    }
    dir += folder % 5 == 0 ? "/sub " : "/";
    dir += std::to_string(folder % 5 == 0 ? folder : folder / 90);
    f.dir = std::move(dir);
  }
  const int64_t when = 1200000000 + static_cast<int64_t>(rng() % 470000000);
  if (rng() % 3) f.modified = when;
  if (f.category == Category::Image && rng() % 2) {
    f.taken = when - 1000;
    char cam[32];
    std::snprintf(cam, sizeof cam, "Canon EOS %llu", static_cast<unsigned long long>(rng() % 40));
    f.camera = cam;
    f.px = std::make_pair(4000u, 3000u);
    f.gps = rng() % 4 == 0;
  }
  if (rng() % 10 < 8) f.sig = rng() % 9 == 0 ? rng() % 1000 : rng();
  return f;
}

}  // namespace zelto::bench
