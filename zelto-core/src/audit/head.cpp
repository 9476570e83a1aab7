/*
 * Turns the audit trail's entry count and last hash into a signed file beside the trail, reads
 * such files back, and judges recorded heads against the trail. An append calls write_audit_head,
 * which signs the text built by audit_head_signed_text; audit_head_signature_valid later rebuilds
 * that text from the parsed fields. Parsing checks shape alone, so a caller that needs proof must
 * run the signature check after it. Manifests take another path: audit_head_record makes their
 * record, read_manifest_head streams it back, and check_trail_heads compares the heads it is given
 * in one pass over the trail.
 */
#include "audit/head.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/user_files.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"
#include "key/signing_key.hpp"
#include "source/binary.hpp"
#include "text/utc_time.hpp"
#include "text/utf8.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

CoreError unreadable_head() { return CoreError::message("cabeça da trilha ilegível"); }
CoreError unreadable_manifest() { return CoreError::message("manifesto ilegível"); }

// Upper case is refused because heads are compared with the trail's hashes as text, where one hash
// must have one spelling.
bool is_lower_hex(std::string_view s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The whole of a small file, or the I/O error; a file above `cap` is EFBIG.
std::string read_head_file(const fs::path& path, uint64_t cap, const Environment& env) {
  UniqueFd fd = open_for_reading(path, env);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CoreError::os(errno);
    if (n == 0) return text;
    // Counted on the bytes read, before they are appended, so the text stays within `cap` even if
    // the file grows meanwhile; exactly `cap` bytes are accepted.
    if (text.size() + static_cast<size_t>(n) > cap) throw CoreError::os(EFBIG);
    text.append(buf, static_cast<size_t>(n));
  }
}

// Reads the manifest's record of the trail from the stream of its JSON:
// the members entradas and ultimo_hash of the top-level object's member
// kManifestTrailKey, with nothing else held.
class ManifestHeadReader final : public nlohmann::json::json_sax_t {
 public:
  // No value: the member is absent or null.
  std::optional<AuditHead> head() const {
    if (!seen_ || null_) return std::nullopt;
    // A record such as {} gets through the parse with seen_ set and is refused here.
    if (!entries_ || !hash_ || !is_lower_hex(*hash_, 64)) throw unreadable_manifest();
    return AuditHead{*entries_, *hash_};
  }

  bool null() override { return scalar(Kind::null); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t v) override {
    if (v < 0) return scalar(Kind::other);
    return number_unsigned(static_cast<number_unsigned_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    // Depth 2 holds the record's own members: in {"trilha_auditoria":{"entradas":7}} the outer
    // brace gives depth 1, the record's brace depth 2, and 7 is taken. In "entradas":[7] the
    // number arrives at depth 3 and is passed over.
    if (in_record() && depth_ == 2 && key_ == "entradas") entries_ = v;
    return scalar(Kind::other);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool string(string_t& v) override {
    if (in_record() && depth_ == 2 && key_ == "ultimo_hash") hash_ = v;
    return scalar(Kind::other);
  }
  bool binary(binary_t&) override { return scalar(Kind::other); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_object_ = true;
    // Tested before depth_ moves, while it still tells the level the object stands at.
    if (depth_ == 1 && top_key_ == kManifestTrailKey && !begin_record()) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) top_key_ = k;
    if (depth_ == 2) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (depth_ == 1 && top_key_ == kManifestTrailKey) return false;  // a record is an object
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // False makes sax_parse answer false instead of throwing, so malformed JSON and a record refused
  // by a handler reach the caller the same way.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool top_object() const { return top_object_; }

 private:
  enum class Kind { null, other };

  bool in_record() const { return seen_ && !null_ && top_key_ == kManifestTrailKey; }
  // A scalar at the top level of the record's member: null, or no record.
  bool scalar(Kind kind) {
    if (depth_ == 0) return false;  // the manifest is an object
    if (depth_ == 1 && top_key_ == kManifestTrailKey) {
      // A null marks the member as seen too, so a second one, null or object, is refused.
      if (kind != Kind::null || seen_) return false;
      seen_ = null_ = true;
    }
    return true;
  }
  bool begin_record() {
    if (seen_) return false;  // given twice
    seen_ = true;
    return true;
  }

  // Containers open around the current value: 0 outside the manifest, 1 among its members, 2
  // directly inside one of them.
  size_t depth_ = 0;
  bool top_object_ = false;
  // Last keys read at depths 1 and 2. top_key_ keeps its value while that member's contents go by,
  // which in_record() relies on.
  std::string top_key_, key_;
  bool seen_ = false, null_ = false;
  std::optional<uint64_t> entries_;
  std::optional<std::string> hash_;
};

}  // namespace

// Added to the full name, not put in place of the extension: "a.log" gives "a.log.cabeca.json".
fs::path audit_head_path(const fs::path& trail) { return fs::path(trail.native() + std::string(kAuditHeadSuffix)); }

// Signing and verifying both build their bytes here, so any change to the wording, order or line
// feeds makes signatures already written fail.
std::string audit_head_signed_text(const SignedAuditHead& h) {
  std::string t(kAuditHeadFormat);
  t += "\nentradas=" + std::to_string(h.head.entries);
  t += "\nultimo_hash=" + h.head.last_hash;
  t += "\nassinado_em=" + h.signed_at;
  t += "\n";
  return t;
}

std::string audit_head_file_text(const SignedAuditHead& h) {
  // ordered_json keeps the members in the order set below; plain json would sort them by name.
  nlohmann::ordered_json j;
  j["formato"] = kAuditHeadFormat;
  j["entradas"] = h.head.entries;
  j["ultimo_hash"] = h.head.last_hash;
  j["assinado_em"] = h.signed_at;
  j["chave_publica"] = h.public_key;
  j["impressao_digital"] = h.fingerprint;
  j["assinatura"] = h.signature;
  return j.dump(2);
}

SignedAuditHead sign_audit_head(const SigningKey& key, const AuditHead& head, int64_t now) {
  SignedAuditHead h;
  h.head = head;
  h.signed_at = utc_timestamp(now);
  h.public_key = hex_encode(key.public_key());
  h.fingerprint = key_fingerprint(key.public_key());
  // Built once head and signed_at are set, since the text includes both.
  const std::string text = audit_head_signed_text(h);
  h.signature = hex_encode(key.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return h;
}

// audit_append calls this with its entry already written and the trail's locks held, so an
// exception here costs the head file, not the entry. Without a key, an earlier head file stays as
// it is.
bool write_audit_head(const fs::path& trail, const AuditHead& head, const Environment& env) {
  if (!signing_key_present(env)) return false;
  const SigningKey key = load_signing_key(signing_key_path(env), env);
  write_file_for_user(audit_head_path(trail), audit_head_file_text(sign_audit_head(key, head, unix_now())), env);
  return true;
}

std::optional<SignedAuditHead> read_audit_head(const fs::path& file, const Environment& env) {
  std::string text;
  try {
    text = read_head_file(file, limits::kMaxSignatureFileBytes, env);
  } catch (const CoreError& e) {
    if (e.io_error() && e.io_error()->os_code == ENOENT) return std::nullopt;
    throw;
  }
  return parse_audit_head(text);
}

SignedAuditHead parse_audit_head(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw unreadable_head();
  const auto text_of = [&](const char* name) -> std::string {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_string()) throw unreadable_head();
    return it->get<std::string>();
  };
  if (text_of("formato") != kAuditHeadFormat) throw unreadable_head();
  const auto entries = j.find("entradas");
  // Refuses -1 and 3.0 as well as text, so the read as uint64_t below is exact.
  if (entries == j.end() || !entries->is_number_unsigned()) throw unreadable_head();
  SignedAuditHead h;
  h.head.entries = entries->get<uint64_t>();
  h.head.last_hash = text_of("ultimo_hash");
  h.signed_at = text_of("assinado_em");
  h.public_key = text_of("chave_publica");
  h.fingerprint = text_of("impressao_digital");
  h.signature = text_of("assinatura");
  // Two digits a byte: 32 bytes each for hash and key, 64 for the signature. The time and the
  // fingerprint may be any strings at this point.
  if (!is_lower_hex(h.head.last_hash, 64) || !is_lower_hex(h.public_key, 64) || !is_lower_hex(h.signature, 128))
    throw unreadable_head();
  return h;
}

bool audit_head_signature_valid(const SignedAuditHead& h) {
  const auto key = hex_decode(h.public_key);
  const auto signature = hex_decode(h.signature);
  // A head need not have come through parse_audit_head, and the fixed-size spans below need
  // exactly 32 and 64 bytes.
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  const std::span<const uint8_t, 32> public_key(key->data(), 32);
  // The fingerprint is not in the signed text, so the signature alone would not notice a changed
  // one.
  if (key_fingerprint(public_key) != h.fingerprint) return false;
  const std::string text = audit_head_signed_text(h);
  return ed25519_verify(public_key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                        std::span<const uint8_t, 64>(signature->data(), 64));
}

nlohmann::json audit_head_record(const Environment& env) noexcept {
  try {
    const fs::path trail = audit_log_path(env);
    const AuditHead head = audit_trail_head(trail, env);
    nlohmann::json record = nlohmann::json::object();
    // A path may hold bytes that are not UTF-8, which nlohmann's dump refuses by default.
    record["caminho"] = utf8_lossy(trail.native());
    record["entradas"] = head.entries;
    record["ultimo_hash"] = head.last_hash;
    return record;
  } catch (...) {
    // A trail that cannot be read is recorded as such; the manifest is
    // written all the same.
    return nullptr;
  }
}

std::optional<AuditHead> read_manifest_head(const fs::path& manifest) {
  std::error_code ec;
  // Opening a directory as a stream can succeed and fail only on reading, so it is named here. An
  // error of this test is left for the open to report.
  if (fs::is_directory(manifest, ec)) throw CoreError::os(EISDIR);
  std::ifstream in(manifest, std::ios::binary);
  if (!in) {
    const int err = errno;
    throw CoreError::os(err ? err : EIO);
  }
  return read_manifest_head(in);
}

std::optional<AuditHead> read_manifest_head(std::istream& in) {
  ManifestHeadReader reader;
  if (!nlohmann::json::sax_parse(in, &reader) || !reader.top_object()) {
    if (in.bad()) throw CoreError::os(EIO);
    throw unreadable_manifest();
  }
  return reader.head();
}

TrailHeadsCheck check_trail_heads(const fs::path& trail, std::span<const AuditHead> heads, const Environment& env) {
  TrailHeadsCheck out;
  out.heads.assign(heads.size(), HeadMatch::unverified);
  // The verification reports entries from 1 up, so a head of an empty trail is settled here, even
  // when the chain turns out broken.
  for (size_t i = 0; i < heads.size(); ++i)
    if (heads[i].entries == 0)
      out.heads[i] = heads[i].last_hash == kAuditZeroHash ? HeadMatch::holds : HeadMatch::differs;
  // Called once for each entry that verifies; several heads may name the same position, so the
  // loop does not stop at the first.
  out.chain = audit_verify(trail, env, [&](const AuditHead& at) {
    for (size_t i = 0; i < heads.size(); ++i)
      if (heads[i].entries == at.entries)
        out.heads[i] = heads[i].last_hash == at.last_hash ? HeadMatch::holds : HeadMatch::differs;
  });
  // Needs the final count, so it follows the pass. With 5 intact entries, a head at 8 is cut; if
  // the chain breaks at entry 4, heads at 5 and 8 stay unverified while one at 3 keeps its
  // verdict.
  for (size_t i = 0; i < heads.size(); ++i)
    if (heads[i].entries > out.chain.entries && out.chain.intact) out.heads[i] = HeadMatch::cut;
  return out;
}

}  // namespace zelto
