#pragma once
// The unlocking side of storage assembly: which unlocker opens which kind of
// encrypted volume, and the assembly entry that takes them as a table so that
// a kind without an unlocker yet stays a clear gap (reported as locked) and
// tests can watch what an unlocker is offered.

#include <functional>
#include <span>
#include <string>

#include "assemble/assemble.hpp"
#include "crypt/kdf.hpp"
#include "crypt/volume.hpp"
#include "types/enums.hpp"

namespace zelto {

// `budget` is the volume's derivation budget, with the stop of the job the
// assembly runs in.
using Unlocker = std::function<UnlockResult(const SourcePtr& volume, std::span<const UnlockSecret> secrets,
                                            DerivationBudget& budget)>;

// One entry per encrypted kind; an empty entry means the system cannot open
// that kind: its volumes stay locked as unsupported.
struct Unlockers {
  Unlocker luks;
  Unlocker bitlocker;
  Unlocker filevault;
};

// The unlockers this build has.
Unlockers default_unlockers();

// The kind text of an encrypted partition type: "luks", "bitlocker",
// "filevault", "?" for any other.
std::string unlock_kind(FsKind fs);

// assemble_storage with the given unlockers.
Assembled assemble_storage_with(SourcePtr source, const Assembly& assembly, const Unlockers& unlockers,
                                std::function<bool()> stop = {});

// The examiner's secrets as unlockers take them, in order. Throws CoreError
// (message) for a key file that is not a readable regular file of at most
// limits::kMaxUnlockKeyFileBytes, or key text that is not hexadecimal.
std::vector<UnlockSecret> resolve_secrets(const std::vector<SecretInput>& secrets);

}  // namespace zelto
