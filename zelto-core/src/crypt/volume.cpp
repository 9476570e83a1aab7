#include "crypt/volume.hpp"

#include <algorithm>
#include <cstring>

#include "crypt/kdf.hpp"
#include "source/spread.hpp"

namespace zelto {

namespace {

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whole-sector reads of the container: short means the container ended.
void read_exactly(const ByteSource& src, uint64_t offset, std::span<uint8_t> out) {
  if (read_full(src, offset, out) != out.size()) throw CoreError::end_of_source();
}

}  // namespace

SectorDecryptor::SectorDecryptor(const SectorCipher& cipher) : cipher_(cipher) {
  using Mode = AesContext::Mode;
  switch (cipher.kind) {
    case SectorCipher::Kind::Xts: data_.emplace(Mode::XtsDecrypt, cipher.key, &cipher.second_key); break;
    case SectorCipher::Kind::Cbc: data_.emplace(Mode::CbcDecrypt, cipher.key); break;
    case SectorCipher::Kind::CbcDiffuser:
      data_.emplace(Mode::CbcDecrypt, cipher.key);
      iv_.emplace(Mode::EcbEncrypt, cipher.key);
      sector_.emplace(Mode::EcbEncrypt, cipher.second_key);
      return;
  }
  if (cipher.iv.key && (cipher.iv.kind == IvMode::Kind::essiv || cipher.iv.kind == IvMode::Kind::encrypted_offset))
    iv_.emplace(Mode::EcbEncrypt, *cipher.iv.key);
}

SectorDecryptor::~SectorDecryptor() = default;

void SectorDecryptor::decrypt(std::span<uint8_t> sector, uint64_t s, uint64_t b) {
  if (cipher_.kind == SectorCipher::Kind::CbcDiffuser) {
    bitlocker_cbc_diffuser_decrypt(*data_, *iv_, *sector_, sector, b);
    return;
  }
  uint8_t iv[16] = {};
  make_iv(iv, s, b);
  if (iv_) iv_->ecb(std::span<uint8_t>(iv, 16));
  data_->with_iv(iv, sector);
}

void SectorDecryptor::decrypt_sectors(std::span<uint8_t> run, uint64_t ss, uint64_t b0, uint64_t s_base) {
  const size_t count = ss == 0 ? 0 : run.size() / ss;
  // Sectors of 4096 bytes and more go through the library one by one: its
  // own XTS and CBC code is faster there than tweaks made apart, and its set-up
  // per sector weighs little. Smaller sectors are done as a run.
  if (cipher_.kind == SectorCipher::Kind::CbcDiffuser || count < 2 || ss % 16 != 0 || ss >= 4096) {
    for (size_t k = 0; k < count; ++k) {
      const uint64_t b = b0 + k * ss;
      decrypt(run.subspan(k * ss, ss), s_base + b / 512, b);
    }
    return;
  }
  ivs_.assign(count * 16, 0);
  for (size_t k = 0; k < count; ++k) {
    const uint64_t b = b0 + k * ss;
    make_iv(ivs_.data() + 16 * k, s_base + b / 512, b);
  }
  if (iv_) iv_->ecb(ivs_);
  data_->with_ivs(ivs_, ss, run.first(count * ss));
}

void SectorDecryptor::make_iv(uint8_t* iv, uint64_t s, uint64_t b) const {
  const IvMode& mode = cipher_.iv;
  switch (mode.kind) {
    case IvMode::Kind::plain64: put_le64(iv, s); break;
    case IvMode::Kind::plain: put_le64(iv, s & 0xffffffffu); break;
    case IvMode::Kind::plain64be:
      for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<uint8_t>(s >> (56 - 8 * i));
      break;
    case IvMode::Kind::essiv: put_le64(iv, s); break;
    case IvMode::Kind::sector_index: put_le64(iv, b / (mode.divisor == 0 ? 1 : mode.divisor)); break;
    case IvMode::Kind::encrypted_offset: put_le64(iv, b); break;
  }
}

void decrypt_sector(const SectorCipher& cipher, std::span<uint8_t> bytes, uint64_t s, uint64_t b) {
  SectorDecryptor(cipher).decrypt(bytes, s, b);
}

IvMode parse_iv_mode(std::string_view name, std::span<const uint8_t> key, std::string_view cipher_spec) {
  const std::string lower = ascii_lower(name);
  IvMode mode;
  if (lower == "plain" || lower == "plain32") {
    mode.kind = IvMode::Kind::plain;
  } else if (lower == "plain64") {
    mode.kind = IvMode::Kind::plain64;
  } else if (lower == "plain64be") {
    mode.kind = IvMode::Kind::plain64be;
  } else if (lower.rfind("essiv:", 0) == 0) {
    const auto hash = luks_hash_kind(std::string_view(lower).substr(6));
    if (!hash) throw UnlockError::unsupported(std::string(cipher_spec));
    auto essiv_key = aes_key(luks_digest(*hash, key));
    if (!essiv_key) throw UnlockError::unsupported("chave inválida para " + std::string(cipher_spec));
    mode.kind = IvMode::Kind::essiv;
    mode.key = std::move(essiv_key);
  } else {
    throw UnlockError::unsupported("IV " + std::string(name));
  }
  return mode;
}

DecryptedVolume::DecryptedVolume(SectorCipher cipher, SourcePtr inner, Layout layout)
    : cipher_(std::move(cipher)), inner_(std::move(inner)), layout_(std::move(layout)) {
  if (layout_.sector_size < 512 || layout_.size % layout_.sector_size != 0)
    throw CoreError::message("volume decifrado com setor de " + std::to_string(layout_.sector_size) + " bytes");
}

namespace {

constexpr size_t kNoSegment = static_cast<size_t>(-1);

// The first segment holding volume offset l, or kNoSegment.
size_t segment_of(const std::vector<VolumeSegment>& segments, uint64_t l) {
  for (size_t i = 0; i < segments.size(); ++i)
    if (segments[i].start <= l && l - segments[i].start < segments[i].length) return i;
  return kNoSegment;
}

}  // namespace

namespace {
// Bytes read and decrypted at a time within a request.
constexpr uint64_t kDecryptRunBytes = 256 * 1024;
// A request's whole sectors are spread over helper threads from this many
// bytes on. Measured on page-cached XTS volumes (three cores): 1 MiB requests
// read 1.0-1.6x as fast spread as alone, threads started for each request
// included; 512 KiB ones no faster. The small reads of file-system readers
// stay on their own thread untouched.
constexpr uint64_t kSpreadMinBytes = 1024 * 1024;
// The piece each thread reads and decrypts on its own: one run, so that every
// thread has many pieces of an 8 MiB read to claim and a slow one does not
// hold the rest back (measured: 128 and 256 KiB alike, 512 KiB slower).
constexpr uint64_t kSpreadPieceBytes = kDecryptRunBytes;
}  // namespace

size_t DecryptedVolume::read_at(uint64_t offset, std::span<uint8_t> out) const {
  const Layout& L = layout_;
  if (offset >= L.size || out.empty()) return 0;
  const uint64_t n = std::min<uint64_t>(L.size - offset, out.size());
  const uint64_t ss = L.sector_size;

  // Reads `count` whole sectors starting at volume offset l into dst (count
  // * ss bytes) and decrypts them in place: one read of the container for
  // the whole run, then sector by sector.
  auto read_run = [&](SectorDecryptor& dec, uint64_t l, uint64_t count, uint8_t* dst) {
    const std::span<uint8_t> run(dst, static_cast<size_t>(count * ss));
    const size_t seg = segment_of(L.segments, l);
    if (seg != kNoSegment) {
      const VolumeSegment& g = L.segments[seg];
      if (g.zeroed) {
        std::memset(run.data(), 0, run.size());
        return;
      }
      const auto at = checked_add(L.data_offset, g.source_offset);
      const auto pos = at ? checked_add(*at, l - g.start) : std::nullopt;
      if (!pos) throw CoreError::end_of_source();
      read_exactly(*inner_, *pos, run);
      if (!g.encrypted) return;
      dec.decrypt_sectors(run, ss, g.crypt_offset + (l - g.start), 0);
      return;
    }
    const auto pos = checked_add(L.data_offset, l);
    if (!pos) throw CoreError::end_of_source();
    read_exactly(*inner_, *pos, run);
    // Sectors from the end of the encrypted part on are stored as they are.
    if (l >= L.encrypted_end) return;
    const uint64_t rest = L.encrypted_end - l;
    const uint64_t encrypted = std::min<uint64_t>(count, rest / ss + (rest % ss != 0));
    dec.decrypt_sectors(run.first(static_cast<size_t>(encrypted * ss)), ss, l, L.iv_offset);
  };

  // How many whole sectors from l (at most `most`) are read the same way:
  // the same segment, or all outside the segments.
  auto run_length = [&](uint64_t l, uint64_t most) {
    if (L.segments.empty()) return most;
    const size_t first = segment_of(L.segments, l);
    uint64_t count = 1;
    while (count < most && segment_of(L.segments, l + count * ss) == first) ++count;
    return count;
  };

  // `count` whole sectors from volume offset l into dst, in runs small
  // enough that the bytes read are still in the processor's cache when they
  // are decrypted: a large read would go out to memory between the copy and
  // the cipher.
  auto read_sectors = [&](SectorDecryptor& dec, uint64_t l, uint64_t count, uint8_t* dst) {
    const uint64_t cached = std::max<uint64_t>(1, kDecryptRunBytes / ss);
    for (uint64_t k = 0; k < count;) {
      const uint64_t c = run_length(l + k * ss, std::min(count - k, cached));
      read_run(dec, l + k * ss, c, dst + k * ss);
      k += c;
    }
  };

  std::optional<SectorDecryptor> own;  // this thread's, made when first needed
  auto decryptor = [&]() -> SectorDecryptor& {
    if (!own) own.emplace(cipher_);
    return *own;
  };
  SecretBytes sector;  // partial sectors at either end of the request
  auto read_partial = [&](uint64_t at, uint64_t len, uint8_t* dst) {
    const uint64_t pos = at % ss;
    sector.resize(static_cast<size_t>(ss));
    read_run(decryptor(), at - pos, 1, sector.data());
    std::memcpy(dst, sector.data() + pos, static_cast<size_t>(len));
  };

  // The sector the request starts inside, the whole sectors, and the sector
  // it ends inside, in that order (so a failure is the one met first).
  uint64_t done = 0;
  if (offset % ss != 0 || n < ss) {
    done = std::min(n, ss - offset % ss);
    read_partial(offset, done, out.data());
  }
  const uint64_t whole = (n - done) / ss;
  if (whole > 0) {
    const uint64_t l = offset + done;
    uint8_t* dst = out.data() + done;
    if (whole * ss >= kSpreadMinBytes) {
      // Each piece has its own read of the container and its own cipher
      // state; the pieces share nothing but the caller's buffer, each its
      // own part of it.
      const uint64_t per_piece = std::max<uint64_t>(1, kSpreadPieceBytes / ss);
      const uint64_t pieces = whole / per_piece + (whole % per_piece != 0);
      spread_pieces(static_cast<size_t>(pieces), [&](size_t k) {
        const uint64_t first = k * per_piece;
        SectorDecryptor dec(cipher_);
        read_sectors(dec, l + first * ss, std::min(per_piece, whole - first), dst + first * ss);
      });
    } else {
      read_sectors(decryptor(), l, whole, dst);
    }
    done += whole * ss;
  }
  if (done < n) read_partial(offset + done, n - done, out.data() + done);
  return static_cast<size_t>(n);
}

}  // namespace zelto
