#pragma once
// The multi-disk and unlock options of a scan or of an inspection: further
// member disks, the RAID geometry asked for, the secrets to try on encrypted
// volumes, whether the volume keys found are to be remembered, and the keys
// remembered earlier.
//
// Decoded from request values ("options" of scan_start, "assembly" of
// inspect) and from session text; written as compact text only inside a
// session, where the session writer leaves out every secret (session.hpp).
// Every field of an Assembly has a default, so {} and [] both give the
// default Assembly (no RAID, nothing else); null is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "types/raid.hpp"
#include "types/record.hpp"

namespace zelto {

// One unlock secret as the examiner supplied it. JSON: {"kind":"password",
// "value":"..."}; "kind" may stand anywhere among the keys.
struct SecretInput {
  struct Password {  // a passphrase, handed on as the bytes of its text
    std::string value;
    bool operator==(const Password&) const = default;
  };
  struct Recovery {  // a recovery key as typed (BitLocker: eight groups of digits)
    std::string value;
    bool operator==(const Recovery&) const = default;
  };
  struct Keyfile {  // the path of a key file, whose whole content is the secret
    std::string path;
    bool operator==(const Keyfile&) const = default;
  };
  struct Key {  // the volume key itself in hexadecimal (either case, white space around ignored)
    std::string hex;
    bool operator==(const Key&) const = default;
  };
  std::variant<Password, Recovery, Keyfile, Key> v;
  bool operator==(const SecretInput&) const = default;
};

// A volume key remembered from an earlier unlock; it applies only to a
// volume found at exactly `start`.
struct SavedKey {
  uint64_t start = 0;
  std::string kind;     // "bitlocker", "luks" or "filevault"; informative, any text accepted
  std::string key_hex;  // the key that decrypts the data (never a passphrase), lower-case hex
  bool operator==(const SavedKey&) const = default;
};

struct Assembly {
  // When present (even with every part absent), the scanned source and the
  // members in list order are joined as one RAID without metadata.
  std::optional<RaidSpec> raid;
  std::vector<std::string> members;  // further disks or images of the same set, opened read-only
  std::vector<SecretInput> secrets;  // tried on every encrypted volume found
  bool remember_keys = false;        // keep the derived volume keys in the scan's options
  std::vector<SavedKey> keys;        // remembered earlier
  bool operator==(const Assembly&) const = default;
};

// ---- JSON declarations

template <>
struct Record<SecretInput::Password> {
  static constexpr std::string_view expecting = "struct variant SecretInput::Password";
  static constexpr auto fields = std::tuple{field("value", &SecretInput::Password::value)};
};
template <>
struct Record<SecretInput::Recovery> {
  static constexpr std::string_view expecting = "struct variant SecretInput::Recovery";
  static constexpr auto fields = std::tuple{field("value", &SecretInput::Recovery::value)};
};
template <>
struct Record<SecretInput::Keyfile> {
  static constexpr std::string_view expecting = "struct variant SecretInput::Keyfile";
  static constexpr auto fields = std::tuple{field("path", &SecretInput::Keyfile::path)};
};
template <>
struct Record<SecretInput::Key> {
  static constexpr std::string_view expecting = "struct variant SecretInput::Key";
  static constexpr auto fields = std::tuple{field("hex", &SecretInput::Key::hex)};
};
template <>
struct Tagged<SecretInput> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum SecretInput";
  static constexpr auto variant = &SecretInput::v;
  static constexpr std::array<std::string_view, 4> names = {"password", "recovery", "keyfile", "key"};
};

template <>
struct Record<SavedKey> {
  static constexpr std::string_view expecting = "struct SavedKey";
  static constexpr auto fields = std::tuple{
      field("start", &SavedKey::start),
      field("kind", &SavedKey::kind),
      field("key_hex", &SavedKey::key_hex),
  };
};

template <>
struct Record<Assembly> {
  static constexpr std::string_view expecting = "struct Assembly";
  static constexpr auto fields = std::tuple{
      field("raid", &Assembly::raid).or_default(),
      field("members", &Assembly::members).or_default(),
      field("secrets", &Assembly::secrets).or_default(),
      field("remember_keys", &Assembly::remember_keys).or_default(),
      field("keys", &Assembly::keys).or_default(),
  };
};

// Forms instantiated once in assembly.cpp.
extern template Assembly decode_value<Assembly>(const nlohmann::json&);
extern template Assembly decode_from<Assembly>(JsonReader&);
extern template Assembly decode_text<Assembly>(std::string_view);
extern template void encode_compact<Assembly>(const Assembly&, std::string&);
extern template std::vector<SecretInput> decode_value<std::vector<SecretInput>>(const nlohmann::json&);
extern template std::vector<SecretInput> decode_text<std::vector<SecretInput>>(std::string_view);
extern template std::vector<SavedKey> decode_value<std::vector<SavedKey>>(const nlohmann::json&);
extern template std::vector<SavedKey> decode_text<std::vector<SavedKey>>(std::string_view);

}  // namespace zelto
