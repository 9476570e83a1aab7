// The LUKS2 branch of open_luks: the JSON metadata in the header area, its
// keyslots (PBKDF2 or Argon2) and digests, and the volume of the data segment.

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypt/kdf.hpp"
#include "crypt/luks.hpp"
#include "process/cores.hpp"
#include "types/base64.hpp"

namespace zelto {

namespace {

using nlohmann::json;

// The binary part at the start of the header. The size stored in it counts these bytes too, so the
// JSON area is what remains: 12288 bytes for the smallest accepted header of 16384.
constexpr uint64_t kFixedHeader = 4096;
constexpr uint64_t kMinHeader = 16384;
constexpr uint64_t kMaxHeader = 4194304;

// Returns null both for a missing name and for a value that is not an object, so lookups on
// malformed metadata need no type check first. The pointer leads into the parsed document and is
// valid only while that lives.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A JSON non-negative integer, or a string of decimal digits (a leading "+"
// allowed) that fits 64 bits; anything else counts as absent.
std::optional<uint64_t> number(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Non-negative integers were taken by the unsigned case, so this one mainly catches negatives.
  // Fractions fall through to the string test and count as absent.
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view s = v->get_ref<const std::string&>();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At out = 1844674407370955161 a final 5 passes and
    // gives the largest 64-bit value, while a final 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

const std::string* text(const json* v) { return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

const json* object(const json* v) { return v != nullptr && v->is_object() ? v : nullptr; }

// Standard-alphabet base64; line breaks and "=" are skipped wherever they
// stand, any other character makes the text invalid.
std::optional<Bytes> decode_base64(std::string_view s) { return base64::decode_skipping(s, "\n\r="); }

// A missing or undecodable salt becomes an empty one here, whereas luks2_digest decodes its own
// fields and passes over a digest that has a bad one.
Bytes base64_or_empty(const json* v) {
  const std::string* t = text(v);
  if (t == nullptr) return {};
  auto b = decode_base64(*t);
  return b ? std::move(*b) : Bytes{};
}

// A missing or unknown name falls back to SHA-256. A candidate made with it still goes through
// luks2_digest before any volume is built.
HashKind hash_or_sha256(const json* v) {
  const std::string* t = text(v);
  if (t == nullptr) return HashKind::sha256;
  return luks_hash_kind(*t).value_or(HashKind::sha256);
}

json parse_metadata(std::string_view textv) {
  // Nesting is refused while the text is read, before a deep value is built.
  json::parser_callback_t depth_check = [](int depth, json::parse_event_t, json&) {
    // The UnlockError thrown here is not a json::exception, so it leaves the parser past the catch
    // below and keeps its own text.
    if (depth > limits::kMaxLuks2JsonDepth)
      throw UnlockError::bad_header("JSON: aninhamento acima de " + std::to_string(limits::kMaxLuks2JsonDepth) +
                                    " níveis");
    return true;
  };
  try {
    return json::parse(textv.begin(), textv.end(), depth_check);
  } catch (const json::exception& e) {
    throw UnlockError::bad_header(std::string("JSON: ") + e.what());
  }
}

// The data segment as read from the metadata, in bytes. The initial values stand in for fields the
// metadata does not give; the offset has no such default, and open_luks2 refuses a segment without
// one.
struct Segment {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string encryption = "aes-xts-plain64";
  uint64_t sector_size = 512;
  uint64_t iv_tweak = 0;
};

UnlockedVolume luks2_volume(const Segment& seg, const SourcePtr& source, std::span<const uint8_t> master_key) {
  SectorCipher cipher = parse_luks_cipher(seg.encryption, master_key);
  // Raising small values to 512 also rules out a division by zero in the size below.
  const uint64_t ss = std::max<uint64_t>(seg.sector_size, 512);
  if (ss > limits::kMaxCryptSectorBytes)
    throw UnlockError::unsupported("setor de " + std::to_string(ss) + " bytes acima do limite de " +
                                   std::to_string(limits::kMaxCryptSectorBytes));
  DecryptedVolume::Layout layout;
  layout.data_offset = seg.offset;
  // Only whole sectors are exposed: a segment of 10000 bytes with 4096-byte sectors gives 8192.
  layout.size = seg.size / ss * ss;
  layout.sector_size = ss;
  layout.iv_offset = seg.iv_tweak;
  UnlockedVolume v;
  v.description = "LUKS2 (" + seg.encryption + ")";
  v.key = secret_copy(master_key);
  v.volume = std::make_shared<DecryptedVolume>(std::move(cipher), source, std::move(layout));
  return v;
}

// Whether a pbkdf2 digest of the metadata accepts the candidate; a digest
// over the iteration cap is passed over and remembered in `pending`.
bool luks2_digest(const json& digests, std::span<const uint8_t> candidate, const DerivationCaps& caps,
                  std::string& pending) {
  for (const auto& [name, d] : digests.items()) {
    (void)name;
    const std::string* type = text(member(d, "type"));
    const std::string* hash_name = text(member(d, "hash"));
    const std::string* salt_text = text(member(d, "salt"));
    const std::string* digest_text = text(member(d, "digest"));
    const auto iterations = number(member(d, "iterations"));
    // An entry of another type or with a field missing is passed over without a reason in
    // `pending`, so other digests may still accept the candidate.
    if (type == nullptr || *type != "pbkdf2" || hash_name == nullptr || salt_text == nullptr ||
        digest_text == nullptr || !iterations)
      continue;
    const auto hash = luks_hash_kind(*hash_name);
    const auto salt = decode_base64(*salt_text);
    const auto expected = decode_base64(*digest_text);
    if (!hash || !salt || !expected) continue;
    // Must stay ahead of the cast to 32 bits. Cast first, 4294967297 iterations would become 1 and
    // pass the cap.
    if (*iterations > caps.pbkdf2_iterations) {
      pending = luks_detail::pbkdf2_over_cap(*iterations, caps);
      continue;
    }
    const uint32_t iter = static_cast<uint32_t>(*iterations);
    // The digest length is the header's; a hostile one is bounded like a key.
    if (expected->size() > limits::kMaxLuksKeyBytes) continue;
    // Unlike a digest over the cap, a spent budget ends the check at once, without trying the
    // digests that follow. `pending` carries the reason to the end of open_luks2.
    if (!caps.budget->take_pbkdf2(std::max<uint32_t>(iter, 1))) {
      pending = derivation_budget_spent();
      return false;
    }
    const SecretBytes got = pbkdf2_any(*hash, candidate, *salt, iter, expected->size(), caps.budget);
    if (got.size() == expected->size() && CRYPTO_memcmp(got.data(), expected->data(), got.size()) == 0) return true;
  }
  return false;
}

// Held while one Argon2 derivation runs. A flag under a plain mutex rather
// than a timed mutex: the waiter must wake to check the job's stop, and the
// timed lock's clock wait is not seen by the thread checker.
struct Argon2Gate {
  std::mutex mutex;
  std::condition_variable freed;
  bool busy = false;
};

// One gate for the whole process, built on first use; C++ makes the initialization of a local
// static safe between threads.
Argon2Gate& argon2_gate() {
  static Argon2Gate gate;
  return gate;
}

// Holds the gate from construction to destruction, so each way out of argon2_key frees it. A
// thread that already holds a turn must not ask for a second one: it would wait for itself until
// the job is stopped.
class Argon2Turn {
 public:
  explicit Argon2Turn(const DerivationBudget& budget) {
    Argon2Gate& gate = argon2_gate();
    std::unique_lock lock(gate.mutex);
    while (gate.busy) {
      // The timeout bounds how long a stop goes unnoticed, since a stop request does not signal
      // this condition variable. After a wake-up for whatever reason, the flag decides.
      gate.freed.wait_for(lock, std::chrono::milliseconds(100));
      if (gate.busy) {
        // The stop callback is the caller's code and runs without the mutex, so it cannot hold up
        // the thread that wants to free the gate. If check_stop throws, the flag is untouched and
        // the destructor does not run, so the holder keeps its turn.
        lock.unlock();
        budget.check_stop();
        lock.lock();
      }
    }
    gate.busy = true;
  }
  ~Argon2Turn() {
    Argon2Gate& gate = argon2_gate();
    {
      std::lock_guard lock(gate.mutex);
      gate.busy = false;
    }
    // Notified after the mutex is released, so the woken thread does not block on it straight
    // away. One waiter is enough because only one can take the turn.
    gate.freed.notify_one();
  }
  Argon2Turn(const Argon2Turn&) = delete;
  Argon2Turn& operator=(const Argon2Turn&) = delete;
};

// Argon2 of one passphrase, or no value (with `pending` set when a parameter
// is out of range or over a cap).
std::optional<SecretBytes> argon2_key(bool id, std::span<const uint8_t> passphrase, const Bytes& salt,
                                      uint64_t memory, uint64_t time, uint64_t cpus, uint64_t key_size,
                                      const DerivationCaps& caps, std::string& pending) {
  // Range checks come before the caps, the budget and the wait for a turn, so bad parameters cost
  // nothing. Argon2 needs 8 KiB for each lane: 4 lanes require 32 KiB, and 31 is refused.
  const char* problem = nullptr;
  if (memory < 8) problem = "memory cost is too small";
  else if (cpus == 0) problem = "not enough threads";
  else if (cpus >= (1u << 24)) problem = "too many threads";
  else if (memory < 8 * cpus) problem = "memory cost is too small";
  else if (time == 0) problem = "time cost is too small";
  else if (key_size < 4) problem = "output is too short";
  else if (key_size > 0xffffffffu) problem = "output is too long";
  if (problem != nullptr) {
    pending = std::string("parâmetros Argon2: ") + problem;
    return std::nullopt;
  }
  const uint64_t memory_cap = argon2_memory_cap_kib(caps.argon2_memory_kib);
  if (memory > memory_cap) {
    pending = "memória Argon2 de " + std::to_string(memory) + " KiB acima do limite de " +
              std::to_string(memory_cap) + " KiB";
    return std::nullopt;
  }
  // Dividing avoids an overflow in time * memory, and the range check has made memory at least 8.
  // With a work cap of 4194304 and 1048576 KiB, 4 passes are allowed and 5 are not.
  if (time > caps.argon2_work / memory) {
    pending = "custo Argon2 de " + std::to_string(time) + " passagens sobre " + std::to_string(memory) +
              " KiB acima do limite";
    return std::nullopt;
  }
  // The charge is in KiB times passes, and the test above has shown that the product fits within
  // the work cap. It is taken before the wait for the gate and is not given back if a stop ends
  // that wait.
  if (!caps.budget->take_argon2(memory * time)) {
    pending = derivation_budget_spent();
    return std::nullopt;
  }
  // One Argon2 derivation at a time in the whole process: two volumes (or
  // two jobs) must not each take their gigabytes at once. The wait gives way
  // to the job's stop; a derivation under way runs to its end (bounded by the
  // work cap), as the library cannot be interrupted.
  const Argon2Turn turn(*caps.budget);
  note_key_derivation();
  SecretBytes out(static_cast<size_t>(key_size));
  // The context wants a non-const password pointer, so the passphrase is copied instead of casting
  // its const away.
  SecretBytes pwd(passphrase.begin(), passphrase.end());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(key_size);
  ctx.pwd = pwd.empty() ? nullptr : pwd.data();
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = salt.empty() ? nullptr : const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = static_cast<uint32_t>(time);
  ctx.m_cost = static_cast<uint32_t>(memory);
  // The lane count is part of what Argon2 computes, so it must be the header's value exactly:
  // another number gives another key.
  ctx.lanes = static_cast<uint32_t>(cpus);
  const unsigned hw = available_cores();
  // Threads change only the speed. A header asking for 4 lanes on a machine with 2 cores keeps its
  // 4 lanes and runs them on at most 2 threads.
  ctx.threads = static_cast<uint32_t>(std::min<uint64_t>({cpus, hw, limits::kMaxArgon2Threads}));
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, id ? Argon2_id : Argon2_i) != ARGON2_OK) return std::nullopt;
  return out;
}

}  // namespace

namespace luks_detail {

// Reads the metadata, picks the data segment and checks the counts before deriving anything. After
// that, master keys go straight to the digests, and passphrases go through each keyslot to a
// candidate that the digests judge. The first accepted key builds the volume.
UnlockedVolume open_luks2(const SourcePtr& source, std::span<const UnlockSecret> secrets,
                          const DerivationCaps& caps) {
  Bytes fixed;
  try {
    fixed = read_range(*source, 0, kFixedHeader);
  } catch (const CoreError& e) {
    throw UnlockError::bad_header(io_text(e));
  }
  if (fixed.size() < kFixedHeader) throw UnlockError::bad_header("cabeçalho LUKS2 truncado");
  const uint64_t header_size = be64(fixed, 8);
  // The size comes from the header and decides how much is read next, so it is bounded before the
  // read.
  if (header_size < kMinHeader || header_size > kMaxHeader)
    throw UnlockError::bad_header("tamanho de cabeçalho LUKS2 inválido");
  Bytes area;
  try {
    area = read_range(*source, kFixedHeader, header_size - kFixedHeader);
  } catch (const CoreError& e) {
    throw UnlockError::bad_header(io_text(e));
  }
  // The JSON text ends at the first NUL, and the rest of the area is padding to the parser.
  // Without a NUL the whole area is parsed.
  const auto nul = std::find(area.begin(), area.end(), uint8_t{0});
  const json meta = parse_metadata(
      std::string_view(reinterpret_cast<const char*>(area.data()), static_cast<size_t>(nul - area.begin())));

  const json* segments = object(member(meta, "segments"));
  if (segments == nullptr) throw UnlockError::bad_header("sem segments");
  const json* data = nullptr;
  // The first segment of type "crypt" is taken and later ones are ignored. nlohmann's default
  // object sorts its names as text, so "10" comes before "2" here and in the keyslot loop.
  for (const auto& [name, s] : segments->items()) {
    (void)name;
    const std::string* type = text(member(s, "type"));
    if (type != nullptr && *type == "crypt") {
      data = &s;
      break;
    }
  }
  if (data == nullptr) throw UnlockError::unsupported("sem segmento cifrado");
  Segment seg;
  const auto offset = number(member(*data, "offset"));
  if (!offset) throw UnlockError::bad_header("offset do segmento");
  seg.offset = *offset;
  const uint64_t total = source->size();
  const std::string* size_text = text(member(*data, "size"));
  // A missing or "dynamic" size means that the data runs to the end of the source; an offset
  // beyond that end gives size 0 instead of wrapping.
  if (size_text == nullptr || *size_text == "dynamic") {
    seg.size = seg.offset > total ? 0 : total - seg.offset;
  } else {
    seg.size = number(member(*data, "size")).value_or(0);
  }
  if (const std::string* enc = text(member(*data, "encryption"))) seg.encryption = *enc;
  seg.sector_size = number(member(*data, "sector_size")).value_or(512);
  seg.iv_tweak = number(member(*data, "iv_tweak")).value_or(0);
  const json* digests = object(member(meta, "digests"));
  if (digests == nullptr) throw UnlockError::bad_header("sem digests");
  // The format holds at most 32 keyslots (and as many digests); a header
  // naming more is no real volume, and each would be a derivation to try.
  const json* keyslots = object(member(meta, "keyslots"));
  // Both lists are counted before the first derivation. Keyslots may still be null here, because a
  // master key needs only the digests; their absence is reported once the key secrets have failed.
  for (const auto& [what, list] : {std::pair{"keyslots", keyslots}, std::pair{"digests", digests}})
    if (list != nullptr && list->size() > limits::kMaxLuks2Keyslots)
      throw UnlockError::bad_header(std::to_string(list->size()) + " " + what + " acima do limite de " +
                                    std::to_string(limits::kMaxLuks2Keyslots));

  std::string pending;
  // No length test is needed before the digest. A key of a size the cipher cannot use is refused
  // afterwards, by parse_luks_cipher within luks2_volume.
  for (const UnlockSecret& s : secrets)
    if (s.kind == UnlockSecret::Kind::key && luks2_digest(*digests, s.bytes, caps, pending))
      return luks2_volume(seg, source, s.bytes);

  if (keyslots == nullptr) throw UnlockError::bad_header("sem keyslots");
  bool any_passphrase = false;
  for (const UnlockSecret& s : secrets)
    any_passphrase |= s.kind == UnlockSecret::Kind::password || s.kind == UnlockSecret::Kind::keyfile;

  for (const auto& [name, ks] : keyslots->items()) {
    (void)name;
    if (!any_passphrase) break;
    const std::string* type = text(member(ks, "type"));
    if (type == nullptr || *type != "luks2") continue;
    const uint64_t key_size = number(member(ks, "key_size")).value_or(0);
    const json* af = object(member(ks, "af"));
    // An absent stripe count reads as 4000, but an explicit 0 stays 0 and makes the slot be
    // skipped below.
    const uint64_t stripes = af ? number(member(*af, "stripes")).value_or(4000) : 4000;
    const HashKind af_hash = af ? hash_or_sha256(member(*af, "hash")) : HashKind::sha256;
    const json* area_obj = object(member(ks, "area"));
    const json* kdf = object(member(ks, "kdf"));
    if (area_obj == nullptr || kdf == nullptr) continue;
    const auto area_offset = number(member(*area_obj, "offset"));
    const auto area_size = number(member(*area_obj, "size"));
    if (!area_offset || !area_size) continue;
    const std::string* area_enc_text = text(member(*area_obj, "encryption"));
    const std::string area_enc = area_enc_text ? *area_enc_text : "aes-xts-plain64";
    // The default of 64 bytes suits the default area cipher, whose XTS mode splits it into two
    // 32-byte AES keys.
    const uint64_t area_key_size = number(member(*area_obj, "key_size")).value_or(64);
    if (key_size == 0 || stripes == 0) continue;
    // These limits come before the area size is computed: they keep stripes * key_size from
    // overflowing and bound what is read and derived for a slot.
    if (key_size > limits::kMaxLuksKeyBytes || area_key_size > limits::kMaxLuksKeyBytes) {
      pending = "chave de " + std::to_string(std::max(key_size, area_key_size)) + " bytes acima do limite de " +
                std::to_string(limits::kMaxLuksKeyBytes);
      continue;
    }
    if (stripes > limits::kMaxLuksStripes) {
      pending = std::to_string(stripes) + " faixas acima do limite de " + std::to_string(limits::kMaxLuksStripes);
      continue;
    }
    // What the stripes need, rounded up to whole sectors, and not the area's declared size, which
    // only has to be large enough. 4000 stripes of 64 bytes need 256000 bytes, exactly 500
    // sectors.
    const uint64_t material = (stripes * key_size + 511) / 512 * 512;
    if (material > *area_size) continue;
    // Written as a subtraction after the offset test, because offset plus length could wrap for a
    // huge offset.
    if (*area_offset > total || material > total - *area_offset) continue;
    SecretBytes area_bytes;
    try {
      // Read before the loop over the secrets, so one read serves every passphrase tried on this
      // keyslot.
      Bytes read = read_range(*source, *area_offset, material);
      area_bytes = secret_copy(read);
      wipe_bytes(read.data(), read.size());
    } catch (const CoreError&) {
      continue;
    }
    if (area_bytes.size() < material) continue;

    const std::string* kdf_type = text(member(*kdf, "type"));
    const Bytes salt = base64_or_empty(member(*kdf, "salt"));
    for (const UnlockSecret& s : secrets) {
      if (s.kind != UnlockSecret::Kind::password && s.kind != UnlockSecret::Kind::keyfile) continue;
      std::optional<SecretBytes> area_key;
      if (kdf_type == nullptr) {
        continue;
      } else if (*kdf_type == "pbkdf2") {
        const HashKind h = hash_or_sha256(member(*kdf, "hash"));
        const uint64_t asked = number(member(*kdf, "iterations")).value_or(1000);
        // Compared as 64 bits, ahead of the cast below. A passphrase passed over here leaves its
        // reason in `pending` and takes nothing from the budget.
        if (asked > caps.pbkdf2_iterations) {
          pending = pbkdf2_over_cap(asked, caps);
          continue;
        }
        const uint32_t iterations = static_cast<uint32_t>(asked);
        if (!caps.budget->take_pbkdf2(std::max<uint32_t>(iterations, 1))) {
          pending = derivation_budget_spent();
          continue;
        }
        area_key = pbkdf2_any(h, s.bytes, salt, iterations, area_key_size, caps.budget);
      } else if (*kdf_type == "argon2i" || *kdf_type == "argon2id") {
        // The masks keep each value within the 32-bit field it is later stored in. Range checks,
        // caps and the charge then all happen in argon2_key, which sets `pending` when one of them
        // refuses.
        const uint64_t memory = number(member(*kdf, "memory")).value_or(65536) & 0xffffffffu;
        const uint64_t time = number(member(*kdf, "time")).value_or(4) & 0xffffffffu;
        const uint64_t cpus = number(member(*kdf, "cpus")).value_or(1) & 0xffffffffu;
        area_key = argon2_key(*kdf_type == "argon2id", s.bytes, salt, memory, time, cpus, area_key_size, caps,
                              pending);
        if (!area_key) continue;
      } else {
        pending = "KDF " + *kdf_type;
        continue;
      }
      SecretBytes candidate = recover_candidate(area_bytes, area_enc, *area_key, key_size,
                                                static_cast<uint32_t>(stripes), af_hash);
      // Derivation and merge yield bytes for a wrong passphrase too, so this check alone tells a
      // right one. After a miss the loop goes on to the next secret, then to the next keyslot.
      if (luks2_digest(*digests, candidate, caps, pending)) return luks2_volume(seg, source, candidate);
    }
  }
  // A wrong secret is reported only when nothing left a reason. If a keyslot or digest was passed
  // over for its cost, the right passphrase may have been given, and the last such reason is
  // returned.
  if (!pending.empty()) throw UnlockError::unsupported(pending);
  throw UnlockError::wrong_secret();
}

}  // namespace luks_detail

}  // namespace zelto
