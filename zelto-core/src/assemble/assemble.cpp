/*
 * Builds one address space out of a source and the storage found in it: the source sits at zero,
 * and RAID arrays and LVM logical volumes are placed behind its end, each at a MiB boundary. An
 * Assembler holds the state of one call: a RAID described by the user comes first, then repeated
 * passes probe for md members, then LVM volumes, then try to open encrypted ones, until a pass
 * adds nothing or the pass limit is met. Decrypted content is laid over its own ciphertext, so its
 * addresses do not move. What was built, opened or left locked is collected in an Assembled, which
 * the functions at the end merge into a disk layout or turn into warnings.
 */
#include "assemble/assemble.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "assemble/unlock.hpp"
#include "config/user_files.hpp"
#include "crypt/bitlocker.hpp"
#include "crypt/filevault.hpp"
#include "crypt/luks.hpp"
#include "error/core_error.hpp"
#include "limits.hpp"
#include "lvm/pv.hpp"
#include "open/open.hpp"
#include "partition/layout.hpp"
#include "raid/md.hpp"
#include "raid/member_fit.hpp"
#include "raid_detect/detect.hpp"
#include "source/binary.hpp"

namespace zelto {

namespace {

// Both the alignment of placed volumes and the size a leftover piece of a cut gap must exceed to
// be kept.
constexpr uint64_t kMiB = 1 << 20;

CoreError overflow_error() {
  return CoreError::message("o espaço combinado dos volumes montados passa do maior endereço possível");
}

// Placement sums throw instead of wrapping, because a wrapped address would fall back onto the
// source's own bytes.
uint64_t add_or_throw(uint64_t a, uint64_t b) {
  const auto r = checked_add(a, b);
  if (!r) throw overflow_error();
  return *r;
}

// The next placement position after `end`: rounded up to a whole MiB, then
// one MiB of free space.
uint64_t next_cursor(uint64_t end) {
  // With end at 5 MiB + 1 byte this gives 6 MiB and the result is 7 MiB; with end at exactly 5 MiB
  // nothing is rounded and the result is 6 MiB. Either way at least one free MiB separates two
  // placed volumes.
  const uint64_t rounded = end % kMiB == 0 ? end : add_or_throw(end - end % kMiB, kMiB);
  return add_or_throw(rounded, kMiB);
}

std::string key_file_error(const std::string& path, const std::string& why) {
  return "não foi possível ler o arquivo de chave " + path + ": " + why;
}

// Prefers the bare system text, so that the caller can put its own path and wording before it; the
// full display is the fallback.
std::string os_text(int err) {
  const CoreError e = CoreError::os(err);
  return e.io_error() ? e.io_error()->text() : e.display();
}

// A key file's whole content. Opened without blocking (a FIFO with no writer
// must not hang the request) and read only when it is a regular file within
// the cap, growing a wiping buffer so that no copy of the key is left behind.
SecretBytes read_key_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw CoreError::message(key_file_error(path, os_text(errno)));
  struct stat st {};
  // Asked of the open descriptor, not of the path, so the type and size checked belong to the very
  // file that is read below.
  if (::fstat(fd.get(), &st) != 0) throw CoreError::message(key_file_error(path, os_text(errno)));
  if (!S_ISREG(st.st_mode)) throw CoreError::message(key_file_error(path, "não é um arquivo comum"));
  const std::string too_big = "maior que " + std::to_string(limits::kMaxUnlockKeyFileBytes >> 20) + " MiB";
  // Refuses a large file before a buffer is allocated for it; the size is meaningful here because
  // only regular files get this far.
  if (static_cast<uint64_t>(st.st_size) > limits::kMaxUnlockKeyFileBytes)
    throw CoreError::message(key_file_error(path, too_big));
  // One byte more than the cap is asked for, so that a file that grew since
  // fstat is still refused rather than cut.
  SecretBytes bytes(static_cast<size_t>(limits::kMaxUnlockKeyFileBytes) + 1);
  // Bytes read so far, never above the buffer's size. A short read just goes round again, and the
  // loop ends at end of file or with the buffer full.
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // A signal arriving before any data is not a failure; the same read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CoreError::message(key_file_error(path, os_text(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Only a completely filled buffer, cap plus one byte, can satisfy this.
  if (got > limits::kMaxUnlockKeyFileBytes) throw CoreError::message(key_file_error(path, too_big));
  // Trims to the bytes actually read, so the unused zero tail of the buffer does not become part
  // of the key.
  SecretBytes out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(got));
  return out;
}

// Gives nothing when the text is not valid hexadecimal, leaving the caller to decide:
// resolve_secrets treats that as an error, unlock_pass skips the saved key.
std::optional<SecretBytes> decode_key(std::string_view text) {
  std::optional<Bytes> raw = hex_decode(text);
  if (!raw) return std::nullopt;
  SecretBytes out = secret_copy(*raw);
  // The decoded bytes sit in an ordinary buffer that would be freed with the key still in it, so
  // they are wiped once the copy exists.
  wipe_bytes(raw->data(), raw->size());
  return out;
}

SecretBytes text_bytes(const std::string& text) { return SecretBytes(text.begin(), text.end()); }

// A probe candidate: a source offered to the md and LVM probes of a pass.
struct Candidate {
  SourcePtr source;
  bool in_combined = false;
  uint64_t offset = 0;  // in the combined space, when in_combined
  bool whole_base = false;  // the base source itself, nothing placed yet
  std::string label = {};   // how the examiner knows it
};

// A partition as a window of `space`: from its start, its length (0: up to
// the end), cut at the end of the space.
SourcePtr window_of(const SourcePtr& space, const PartInfo& p) {
  // For a space of 1000 bytes, a partition at 900 with length 200 gets a window of 100 bytes. One
  // that starts at or past the end gets an empty window, since the subtraction is only made when
  // it cannot wrap.
  const uint64_t size = space->size();
  const uint64_t room = p.start >= size ? 0 : size - p.start;
  const uint64_t length = p.len == 0 ? room : std::min(p.len, room);
  return std::make_shared<SliceSource>(space, p.start, length);
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The working state of one assembly call.
class Assembler {
 public:
  // The assembly and the unlockers are kept by reference and must outlive the object. An Assembler
  // serves a single run, which moves the result out.
  Assembler(SourcePtr base, const Assembly& assembly, const Unlockers& unlockers, std::function<bool()> stop)
      : base_(std::move(base)), assembly_(assembly), unlockers_(unlockers), stop_(std::move(stop)) {}

  // The order matters: secrets and member disks are loaded before anything is built, so an
  // unreadable key file or disk ends the call early, and the user's RAID is placed before the
  // first pass so that its partitions are probed there.
  Assembled run() {
    secrets_ = resolve_secrets(assembly_.secrets);
    for (const std::string& path : assembly_.members) {
      try {
        members_.push_back(open_source(path));
      } catch (const CoreError& e) {
        throw CoreError::message(path + ": " + (e.io_error() ? e.io_error()->text() : e.display()));
      }
    }
    // A source too large to place anything behind fails only when a volume
    // is to be placed there.
    try {
      cursor_ = next_cursor(base_->size());
    } catch (const CoreError&) {
      cursor_.reset();
    }
    if (assembly_.raid) build_given_raid(*assembly_.raid);

    // Layers can be nested, so one pass may reveal what the next one needs. The limit bounds the
    // work even if each pass still finds something.
    for (unsigned pass = 0; pass < limits::kMaxAssemblyPasses; ++pass) {
      bool found_new = false;
      if (pass == 0 || !out_.parts.empty()) {
        const std::vector<PartInfo> listed = pass_partitions(combined());
        const std::vector<Candidate> candidates = probe_candidates(listed);
        // Arrays go first because assemble_lvm also looks at the placed volumes: a physical volume
        // on an array built here is found in the same pass.
        if (assemble_md(candidates)) found_new = true;
        if (assemble_lvm(candidates)) found_new = true;
      }
      // Runs after the other two and reads the combined space afresh, so an encrypted logical
      // volume placed a moment ago can be opened at once.
      if (unlock_pass()) found_new = true;
      if (!found_new) break;
    }
    finish();
    return std::move(out_);
  }

 private:
  // Made anew at each use, because volumes_ grows and its entries are replaced while the passes
  // run.
  SourcePtr combined() const { return std::make_shared<OverlaySource>(base_, volumes_); }

  // The combined space's partitions, then every placed volume's partition
  // at a start not already listed.
  std::vector<PartInfo> pass_partitions(const SourcePtr& space) const {
    std::vector<PartInfo> list = read_disk_layout(*space, false).partitions;
    // Only entries from the space's own table are compared; the volumes' parts appended below are
    // left out of the search.
    const size_t own = list.size();
    for (const PartInfo& p : out_.parts) {
      const bool listed = std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(own),
                                      [&](const PartInfo& q) { return q.start == p.start; });
      if (!listed) list.push_back(p);
    }
    return list;
  }

  // assemble_md keeps pointers into the returned list, so it must stay unchanged while that method
  // runs.
  std::vector<Candidate> probe_candidates(const std::vector<PartInfo>& listed) const {
    const SourcePtr space = combined();
    std::vector<Candidate> out;
    // The entry at offset 0 stands for the whole space. It counts as the base itself only until
    // something is placed, which the md step relies on to recognise a base that is an array
    // member.
    out.push_back({space, true, 0, volumes_.empty(), "o disco examinado"});
    // Every partition, whatever it looks like: a member whose superblock
    // sits at its end (1.0, 0.90) begins with the array's own bytes, which
    // may read as any volume.
    for (const PartInfo& p : listed)
      out.push_back({window_of(space, p), true, p.start, false, "a partição na posição " + std::to_string(p.start)});
    // members_ was filled in the order of assembly_.members, so one index serves both the disk and
    // its path.
    for (size_t i = 0; i < members_.size(); ++i) {
      const SourcePtr& disk = members_[i];
      const std::string& path = assembly_.members[i];
      out.push_back({disk, false, 0, false, path});
      for (const PartInfo& p : read_disk_layout(*disk, false).partitions)
        out.push_back({window_of(disk, p), false, 0, false,
                       path + " (partição na posição " + std::to_string(p.start) + ")"});
    }
    return out;
  }

  // Places a volume at the cursor and lists its partitions. An empty volume is skipped without a
  // message, so callers compare the count of volumes_ before and after to learn whether it was
  // placed.
  void mount_volume(const SourcePtr& volume, const std::string& name) {
    const uint64_t size = volume->size();
    if (size == 0) return;
    if (!cursor_) throw overflow_error();
    const uint64_t start = *cursor_;
    // Advances past the volume and its free MiB before the next one is placed, so a volume too
    // large for the address range throws here, before any of its parts is listed.
    cursor_ = next_cursor(add_or_throw(start, size));
    const DiskLayout own = read_disk_layout(*volume, false);
    if (!own.partitions.empty()) {
      for (PartInfo p : own.partitions) {
        // Partition starts are relative to the volume: one at 1 MiB in a volume placed at 7 MiB is
        // listed at 8 MiB.
        p.start = add_or_throw(p.start, start);
        if (!p.label) p.label = name;
        out_.parts.push_back(std::move(p));
      }
    } else {
      // A volume without partitions is listed as one part covering all of it, so later passes and
      // the final layout can still see it.
      PartInfo whole;
      whole.start = start;
      whole.len = size;
      whole.label = name;
      whole.table_type = name;
      out_.parts.push_back(std::move(whole));
    }
    volumes_.push_back({name, volume, start, size});
  }

  // Builds the array the user described, either straight from the parameters or, when these are
  // incomplete, by searching for parameters that agree with what was given. Unlike an md array
  // that cannot be assembled, a failure here throws, since the user asked for this array.
  void build_given_raid(const RaidSpec& given) {
    // The source is disk 0 and the member disks follow as 1, 2 and so on; the indexes in the given
    // order refer to this list.
    std::vector<SourcePtr> disks{base_};
    disks.insert(disks.end(), members_.begin(), members_.end());
    const size_t n = disks.size();
    const std::vector<uint64_t> missing = given.missing.value_or(std::vector<uint64_t>{});
    // Positions in the array, the empty ones included: an order of two disks with one missing
    // position makes three slots.
    const size_t slots = (given.order ? given.order->size() : 0) + missing.size();
    // Missing positions must be distinct and below the slot count. That leaves exactly as many
    // filled slots as the order has entries, which keeps the running index into the order below
    // within bounds.
    const bool order_fits =
        given.order && given.order->size() == n &&
        std::all_of(given.order->begin(), given.order->end(), [&](uint64_t i) { return i < n; }) &&
        std::all_of(missing.begin(), missing.end(), [&](uint64_t p) { return p < slots; }) &&
        std::set<uint64_t>(missing.begin(), missing.end()).size() == missing.size();
    std::optional<uint64_t> offset;
    if (given.data_offset_kb) {
      offset = checked_mul(*given.data_offset_kb, 1024);
      if (!offset) throw CoreError::message("início dos dados do RAID grande demais: " +
                                            std::to_string(*given.data_offset_kb) + " KiB");
    }
    RaidParams params;
    bool by_hand = false;
    // All four must be usable to skip the search; with any of them absent, those that were given
    // only narrow it.
    if (given.level && given.chunk_kb && given.layout && order_fits) {
      const auto chunk = checked_mul(*given.chunk_kb, 1024);
      if (!chunk) throw CoreError::message("faixa do RAID grande demais: " + std::to_string(*given.chunk_kb) + " KiB");
      size_t next = 0;
      // With order 1, 0 and position 1 missing, slot 0 takes disk 1, slot 1 stays empty and slot 2
      // takes disk 0. A null source marks an empty slot.
      for (uint64_t pos = 0; pos < slots; ++pos) {
        if (std::find(missing.begin(), missing.end(), pos) != missing.end()) params.members.push_back({nullptr, 0});
        else params.members.push_back({disks[static_cast<size_t>((*given.order)[next++])], offset.value_or(0)});
      }
      params.chunk = *chunk;
      params.near = 2;
      params.far = 1;
      params.offset_layout = false;
      params.member_limit = 0;
      params.layout = *given.layout;
      params.level = *given.level;
      by_hand = true;
    } else {
      // Discovery answers its own cap's text at once for more disks than it
      // can order, and has no one to ask for a stop on a request thread.
      const auto agrees = [&](const RaidCandidate& c) {
        if (given.level && c.level != *given.level) return false;
        // A chunk that is not a whole number of KiB cannot equal the given figure, and the
        // division alone would hide the remainder.
        if (given.chunk_kb && (c.chunk % 1024 != 0 || c.chunk / 1024 != *given.chunk_kb)) return false;
        if (given.layout && c.layout != *given.layout) return false;
        // Splits a candidate's order the way the user states it: 1, missing, 0 becomes present
        // disks 1, 0 and empty position 1.
        std::vector<uint64_t> present, empty;
        for (size_t pos = 0; pos < c.order.size(); ++pos) {
          if (c.order[pos] == kRaidSlotMissing) empty.push_back(pos);
          else present.push_back(c.order[pos]);
        }
        if (given.order && present != *given.order) return false;
        if (given.missing && empty != *given.missing) return false;
        return true;
      };
      const std::vector<RaidCandidate> found = detect_raid_params(disks, {}, offset, agrees);
      auto chosen = choose_raid_candidate(found, agrees);
      // A text in place of a candidate is the reason no choice could be made, and goes to the user
      // as the error.
      if (auto* why = std::get_if<std::string>(&chosen)) throw CoreError::message(*why);
      const RaidCandidate& c = std::get<RaidCandidate>(chosen);
      out_.messages.push_back("Parâmetros do RAID descobertos: " + std::string(raid_level_label(c.level)) +
                              ", faixa de " + std::to_string(c.chunk / 1024) + " KiB, layout " +
                              std::string(raid_layout_label(c.layout)) + ", ordem dos discos " +
                              raid_order_text(c.order) + " (pontuação " + one_decimal(c.score) + ").");
      if (c.data_offset)
        out_.messages.push_back("Os dados do RAID começam a " + std::to_string(c.data_offset / 1024) +
                                " KiB do início de cada disco.");
      params = raid_params_with_members(c, disks);
    }
    // Counted before params is moved into the array.
    const size_t absent = static_cast<size_t>(
        std::count_if(params.members.begin(), params.members.end(), [](const RaidMember& m) { return !m.source; }));
    RaidSourceResult built = raid_source_new(std::move(params));
    if (auto* why = std::get_if<std::string>(&built)) throw CoreError::message(*why);
    out_.messages.push_back("RAID montado a partir de " + std::to_string(n) + " disco(s) sem metadados.");
    if (absent)
      out_.messages.push_back("RAID montado sem " + std::to_string(absent) +
                              " disco(s) (modo degradado): o que estava neles é reconstruído pela paridade.");
    const RaidSourcePtr& array = std::get<RaidSourcePtr>(built);
    // Parameters given by hand are taken as they are; when nothing reads
    // under them the examiner is told, rather than scanning garbage as if
    // it were the disk.
    if (by_hand) {
      // A score of zero means nothing was recognised; a recognised but incoherent file system gets
      // its own text. Both only warn, and the array is placed all the same.
      const RaidVolumeScore s = score_raid_volume(array, 0);
      if (s.score == 0)
        out_.messages.push_back(
            "Nenhum volume nem sistema de arquivos foi reconhecido no RAID montado com os parâmetros informados: "
            "confira o nível, a faixa, o layout, a ordem dos discos e o início dos dados.");
      else if (s.incoherent)
        out_.messages.push_back(
            "O sistema de arquivos do RAID montado com os parâmetros informados não lê de forma coerente: confira o "
            "nível, a faixa, o layout, a ordem dos discos e o início dos dados.");
    }
    // The source is disk 0 of this array, so its own table no longer describes a disk;
    // place_assembled_parts acts on this flag.
    out_.raid_member = true;
    mount_volume(array, "RAID");
    // Records the array's range only when its parameters came from the search. The source
    // comparison makes sure the last volume really is this array, as an empty one is not placed.
    if (!by_hand && !volumes_.empty() && volumes_.back().source == array)
      out_.discovered.push_back({volumes_.back().start, volumes_.back().size});
  }

  // md members among the candidates, grouped into arrays and placed.
  bool assemble_md(const std::vector<Candidate>& candidates) {
    // A candidate that carries an md superblock, with the array's UUID as its identity; members of
    // one array share the same id.
    struct Hit {
      const Candidate* candidate;
      MdMember member;
      std::string id;
    };
    std::vector<Hit> found;
    for (const Candidate& c : candidates) {
      std::optional<MdMember> m = md_probe_superblock(c.source);
      if (!m) continue;
      std::string id = "md" + hex_encode(ByteSpan(m->uuid.data(), m->uuid.size()));
      found.push_back({&c, std::move(*m), std::move(id)});
    }
    // A superblock at the end of a partition that ends where the disk ends
    // is also at the end of the disk: the partition is the member, not the
    // whole disk (whose data would start at the table, not at the partition).
    const auto also_in_partition = [&](const Hit& h) {
      // For example, a partition at 1 MiB with its superblock 99 MiB in matches one seen at 100
      // MiB on the whole disk. The ids must agree too, and only the whole-base hit is dropped.
      return h.candidate->whole_base && std::any_of(found.begin(), found.end(), [&](const Hit& o) {
               return !o.candidate->whole_base && o.candidate->in_combined && o.candidate->offset > 0 && o.id == h.id &&
                      o.candidate->offset + o.member.superblock_offset == h.member.superblock_offset;
             });
    };
    std::vector<std::pair<SourcePtr, MdMember>> hits;
    std::vector<std::string> identities;
    std::vector<uint64_t> noted;
    SourcePtr base_member;
    // Candidates without a superblock of their own, which may still be a
    // member whose superblock was wiped: the base itself (while nothing is
    // placed), its partitions, the member disks and theirs; not what lies
    // inside placed volumes.
    std::vector<const Candidate*> bare;
    for (const Candidate& c : candidates) {
      const bool hit = std::any_of(found.begin(), found.end(), [&](const Hit& h) { return h.candidate == &c; });
      // Offset 0 is accepted only as the untouched base. Any other offset at or beyond the base's
      // size lies behind it, where volumes are placed.
      const bool placed_space = c.in_combined && (c.offset == 0 ? !c.whole_base : c.offset >= base_->size());
      if (!hit && !placed_space) bare.push_back(&c);
    }
    for (const Hit& h : found) {
      if (also_in_partition(h)) continue;
      if (h.candidate->in_combined) noted.push_back(h.candidate->offset);
      // Skips arrays dealt with in an earlier pass. New ids are collected apart and added after
      // the loop, because adding one here would make the array's second member look already
      // assembled.
      if (identities_.count(h.id)) continue;
      identities.push_back(h.id);
      if (h.candidate->whole_base) base_member = h.candidate->source;
      hits.emplace_back(h.candidate->source, h.member);
    }
    if (hits.empty()) return false;
    // Recorded before assembly is attempted, so an array that fails is reported once and not tried
    // again in later passes.
    identities_.insert(identities.begin(), identities.end());
    bool placed = false;
    for (MdArrayResult& r : md_assemble_arrays(hits)) {
      if (auto* why = std::get_if<std::string>(&r)) {
        out_.messages.push_back("RAID não montado: " + *why);
        continue;
      }
      MdArray& a = std::get<MdArray>(r);
      const std::string name = std::string(raid_level_label(a.level)) + " " + (a.name.empty() ? a.uuid : a.name);
      // May replace the array, lower its missing count and set base_member, so it has to run
      // before the slots and the count are looked at below.
      if (a.missing > 0) take_wiped_members(a, name, bare, noted, base_member);
      // The whole base holds a member of the array: every byte of it belongs
      // to the array, whatever its first bytes look like; its own table and
      // gaps are not the disk's.
      const auto& slots = a.array->params().members;
      if (base_member && std::any_of(slots.begin(), slots.end(), [&](const RaidMember& m) { return m.source == base_member; }))
        out_.raid_member = true;
      if (a.missing == 0) out_.messages.push_back(name + " montado.");
      else
        out_.messages.push_back(name + ": montado sem " + std::to_string(a.missing) + " membro(s) (modo degradado).");
      const size_t before = volumes_.size();
      mount_volume(a.array, name);
      // Only a placed volume counts as progress; otherwise an empty array would cause another pass
      // for nothing.
      if (volumes_.size() > before) placed = true;
    }
    out_.covered.insert(out_.covered.end(), noted.begin(), noted.end());
    return placed;
  }

  // The disks of `bare` that the array's own redundancy shows to be one of
  // its missing members (their superblock wiped) fill those slots; each is
  // taken from `bare`, its combined-space start noted.
  void take_wiped_members(MdArray& a, const std::string& name, std::vector<const Candidate*>& bare,
                          std::vector<uint64_t>& noted, SourcePtr& base_member) {
    // Works on a copy of the parameters, so the array stays as it was unless a rebuilt one is
    // accepted at the end.
    RaidParams params = a.array->params();
    // The data offset of the first present member is used for the slots filled below, since a disk
    // without a superblock cannot state its own.
    const auto present = std::find_if(params.members.begin(), params.members.end(),
                                      [](const RaidMember& m) { return m.source != nullptr; });
    if (present == params.members.end()) return;
    const uint64_t data_offset = present->data_offset;
    bool taken = false;
    for (size_t slot = 0; slot < params.members.size(); ++slot) {
      if (params.members[slot].source) continue;
      for (auto it = bare.begin(); it != bare.end(); ++it) {
        const Candidate& c = **it;
        // The parameters already hold the slots filled earlier in this loop, so each further disk
        // is checked against those as well.
        if (!raid_member_fits(params, slot, c.source)) continue;
        params.members[slot] = {c.source, data_offset};
        out_.messages.push_back(name + ": " + c.label + " não tem superbloco de md, mas a redundância dos outros "
                                "membros confirma que é o membro da posição " + std::to_string(slot) +
                                " do array; lido como membro.");
        if (c.in_combined) noted.push_back(c.offset);
        // Tells the caller that the base itself turned out to be a member, so that it can set the
        // raid_member flag.
        if (c.whole_base) base_member = c.source;
        // Removing the disk keeps it from filling a second slot or being offered to another array.
        // The erase invalidates the iterator, hence the break right after.
        bare.erase(it);
        taken = true;
        break;
      }
    }
    if (!taken) return;
    // Counted again before the move: a disk may have been found for some of the missing slots and
    // not for others.
    const size_t missing = static_cast<size_t>(
        std::count_if(params.members.begin(), params.members.end(), [](const RaidMember& m) { return !m.source; }));
    RaidSourceResult built = raid_source_new(std::move(params));
    if (auto* array = std::get_if<RaidSourcePtr>(&built)) {
      a.array = *array;
      a.missing = missing;
    }
  }

  // LVM physical volumes among the placed volumes and the candidates; their
  // groups' logical volumes placed.
  bool assemble_lvm(const std::vector<Candidate>& md_candidates) {
    std::vector<Candidate> candidates;
    // Placed volumes come before the partitions, so a physical volume filling a whole array is
    // taken from the array itself; the same one seen through a partition window is then dropped by
    // its id.
    for (const MountedVolume& v : volumes_) candidates.push_back({v.source, true, v.start});
    candidates.insert(candidates.end(), md_candidates.begin(), md_candidates.end());
    std::vector<std::pair<SourcePtr, LvmPhysicalVolume>> kept;
    std::vector<uint64_t> noted;
    for (const Candidate& c : candidates) {
      std::optional<LvmPhysicalVolume> pv = lvm_read_pv(*c.source);
      if (!pv) continue;
      // One physical volume can be visible through several candidates and in several passes; the
      // first sighting wins. The id can be recorded at once, unlike for md, because it names a
      // single member and not the group.
      if (!identities_.insert("pv" + pv->pv_id).second) continue;
      if (c.in_combined) noted.push_back(c.offset);
      kept.emplace_back(c.source, std::move(*pv));
    }
    if (kept.empty()) return false;
    bool placed = false;
    for (const LvmVolumeGroup& g : lvm_build_volume_groups(kept)) {
      for (const std::string& m : g.messages) out_.messages.push_back("LVM " + g.name + ": " + m);
      for (const auto& lv : g.volumes) {
        const size_t before = volumes_.size();
        mount_volume(lv.second, "LVM " + g.name + "/" + lv.first);
        if (volumes_.size() > before) placed = true;
      }
    }
    out_.covered.insert(out_.covered.end(), noted.begin(), noted.end());
    return placed;
  }

  // Null means the kind has no unlocker at all. A non-null result may still point to an empty
  // function, which unlock_pass reports as not available.
  const Unlocker* unlocker_for(FsKind fs) const {
    switch (fs) {
      case FsKind::Luks: return &unlockers_.luks;
      case FsKind::BitLocker: return &unlockers_.bitlocker;
      case FsKind::CoreStorage: return &unlockers_.filevault;
      default: return nullptr;
    }
  }

  // How many bytes from `start` are free of every placed volume that begins
  // after it: a plaintext placed there must not run into the next volume.
  uint64_t room_from(uint64_t start) const {
    // Starting from the distance to the top of the address range keeps start plus length from
    // wrapping. With start at 7 MiB and the next volume at 20 MiB, the room is 13 MiB.
    uint64_t room = UINT64_MAX - start;
    for (const MountedVolume& v : volumes_)
      if (v.start > start) room = std::min(room, v.start - start);
    return room;
  }

  // Tries each encrypted partition not opened so far, with the user's secrets plus the keys saved
  // for that start, and lays the plaintext over those that open. Returns whether any did, which is
  // what earns another pass.
  bool unlock_pass() {
    const SourcePtr space = combined();
    const std::vector<PartInfo> listed = pass_partitions(space);
    // Rebuilt in each pass, so the final list holds only what the last pass could not open,
    // without repeats.
    out_.locked.clear();
    bool opened_any = false;
    for (const PartInfo& p : listed) {
      if (!p.encrypted) continue;
      // The start identifies a volume across passes; without this check an opened one that is
      // still listed as encrypted would be opened again and stacked on itself.
      if (std::any_of(out_.opened.begin(), out_.opened.end(), [&](const OpenedVolume& o) { return o.start == p.start; }))
        continue;
      const std::string kind = unlock_kind(p.fs);
      // Copied per partition, because the saved keys added below belong to this start alone.
      std::vector<UnlockSecret> secrets = secrets_;
      for (const SavedKey& k : assembly_.keys) {
        if (k.start != p.start) continue;
        if (std::optional<SecretBytes> key = decode_key(k.key_hex))
          secrets.push_back({UnlockSecret::Kind::key, std::move(*key)});
      }
      const Unlocker* unlocker = unlocker_for(p.fs);
      UnlockResult result = UnlockError::unsupported("tipo");
      if (unlocker && *unlocker) {
        // Each volume gets a budget of its own, so the work spent on one does not count against
        // the next; the stop request is checked before the unlocker begins.
        DerivationBudget budget(stop_);
        budget.check_stop();
        result = (*unlocker)(window_of(space, p), secrets, budget);
      }
      else if (unlocker) result = UnlockError::unsupported(not_available(p.fs));
      if (auto* err = std::get_if<UnlockError>(&result)) {
        out_.locked.push_back({kind, locked_reason(*err), p.start});
        continue;
      }
      UnlockedVolume& u = std::get<UnlockedVolume>(result);
      const uint64_t plain = u.volume->size();
      out_.opened.push_back({kind, u.description, p.start, plain});
      // Returned in hexadecimal with its start, the form in which saved keys are matched and
      // decoded above.
      if (u.key) out_.keys.push_back({p.start, kind, hex_encode(ByteSpan(u.key->data(), u.key->size()))});
      place_plaintext(p.start, u);
      opened_any = true;
    }
    return opened_any;
  }

  // The plaintext over its ciphertext: inside the placed volume that holds
  // the start, or as a range of its own on the base.
  void place_plaintext(uint64_t start, const UnlockedVolume& u) {
    const uint64_t plain = u.volume->size();
    for (MountedVolume& v : volumes_) {
      // Written as a subtraction after the first test, so that the sum of start and size, which
      // might overflow, is never formed.
      if (start < v.start || start - v.start >= v.size) continue;
      const uint64_t at = start - v.start;
      // Within the volume's own room: never across into the next volume.
      const uint64_t room = at == 0 ? room_from(v.start) : v.size - at;
      const uint64_t length = std::min(plain, room);
      // The inner overlay uses offsets relative to the volume, not to the combined space.
      std::vector<MountedVolume> inner{{u.description, u.volume, at, length}};
      v.source = std::make_shared<OverlaySource>(v.source, std::move(inner));
      // Without this, a longer plaintext would be cut to the old size when the combined space is
      // read; a shorter one leaves the volume's size alone.
      if (at == 0) v.size = std::max(v.size, length);
      return;
    }
    const uint64_t length = std::min(plain, room_from(start));
    if (length == 0) return;
    volumes_.push_back({u.description, u.volume, start, length});
  }

  static std::string not_available(FsKind fs) {
    const std::optional<std::string> scheme = encryption_scheme(fs);
    return "a abertura de volumes " + scheme.value_or("?") + " não está disponível nesta versão";
  }

  std::string locked_reason(const UnlockError& e) const {
    switch (e.kind()) {
      case UnlockError::Kind::wrong_secret:
        // With nothing to try, calling the secret wrong would mislead, so the user is asked for
        // one instead.
        if (assembly_.secrets.empty() && assembly_.keys.empty())
          return "volume cifrado: informe a senha, a chave de recuperação ou o arquivo de chave";
        return "senha ou chave incorreta";
      case UnlockError::Kind::bad_header:
        return "cabeçalho inválido: " + e.text();
      case UnlockError::Kind::unsupported:
        return "não suportado: " + e.text();
    }
    return e.text();
  }

  void finish() {
    if (!volumes_.empty()) {
      const SourcePtr space = combined();
      out_.source = space;
      for (PartInfo& p : out_.parts) {
        // Probed once more because plaintext may now cover what was ciphertext when the part was
        // listed; kind, encryption and length then describe the content as it reads now.
        const std::optional<VolumeGuess> g = probe_volume(*space, p.start);
        if (!g) continue;
        p.fs = g->kind;
        p.encrypted = encryption_scheme(g->kind);
        // The length only shrinks to the size the file system states. It is kept at 1 or more
        // because window_of takes a length of 0 to mean up to the end.
        if (g->size) p.len = std::max<uint64_t>(1, std::min(p.len, *g->size));
      }
    } else {
      out_.source = base_;
    }
    // Sorting brings equal starts together, which unique needs to drop them; several passes and
    // probes may have noted the same one.
    std::sort(out_.covered.begin(), out_.covered.end());
    out_.covered.erase(std::unique(out_.covered.begin(), out_.covered.end()), out_.covered.end());
  }

  SourcePtr base_;
  const Assembly& assembly_;
  const Unlockers& unlockers_;
  // Copied into the budget of each unlock attempt.
  std::function<bool()> stop_;
  Assembled out_;
  // Entries are also changed in place: place_plaintext swaps a volume's source for an overlay and
  // may enlarge it.
  std::vector<MountedVolume> volumes_;  // in placement order
  std::vector<SourcePtr> members_;
  std::vector<UnlockSecret> secrets_;
  std::set<std::string> identities_;  // "md{uuid}", "pv{id}" already assembled
  // Empty when no position behind the base is left; mount_volume then throws as soon as a volume
  // needs one.
  std::optional<uint64_t> cursor_;  // where the next volume goes
};

}  // namespace

// The short names used for opened and locked volumes and for saved keys; changing one changes the
// results handed to callers.
std::string unlock_kind(FsKind fs) {
  switch (fs) {
    case FsKind::Luks: return "luks";
    case FsKind::BitLocker: return "bitlocker";
    case FsKind::CoreStorage: return "filevault";
    default: return "?";
  }
}

// Adapts the three openers to one signature. LUKS takes the budget inside its caps, the other two
// as a pointer; in each case it is borrowed for the duration of the call.
Unlockers default_unlockers() {
  Unlockers u;
  u.luks = [](const SourcePtr& volume, std::span<const UnlockSecret> secrets, DerivationBudget& budget) {
    DerivationCaps caps;
    caps.budget = &budget;
    return open_luks(volume, secrets, caps);
  };
  u.bitlocker = [](const SourcePtr& volume, std::span<const UnlockSecret> secrets, DerivationBudget& budget) {
    return open_bitlocker(volume, secrets, &budget);
  };
  u.filevault = [](const SourcePtr& volume, std::span<const UnlockSecret> secrets, DerivationBudget& budget) {
    return open_filevault(volume, secrets, &budget);
  };
  return u;
}

// Turns the user's inputs into bytes, keeping their order. The first unreadable key file or
// malformed hexadecimal key throws, so no partial list is returned.
std::vector<UnlockSecret> resolve_secrets(const std::vector<SecretInput>& secrets) {
  std::vector<UnlockSecret> out;
  for (const SecretInput& s : secrets) {
    if (auto* p = std::get_if<SecretInput::Password>(&s.v)) {
      out.push_back({UnlockSecret::Kind::password, text_bytes(p->value)});
    } else if (auto* r = std::get_if<SecretInput::Recovery>(&s.v)) {
      out.push_back({UnlockSecret::Kind::recovery, text_bytes(r->value)});
    } else if (auto* f = std::get_if<SecretInput::Keyfile>(&s.v)) {
      out.push_back({UnlockSecret::Kind::keyfile, read_key_file(f->path)});
    } else {
      // Key is the one alternative left after the tests above; a new kind of input needs its own
      // branch, or this get would throw.
      std::optional<SecretBytes> key = decode_key(std::get<SecretInput::Key>(s.v).hex);
      if (!key) throw CoreError::message("chave do volume em hexadecimal inválida");
      out.push_back({UnlockSecret::Kind::key, std::move(*key)});
    }
  }
  return out;
}

// The temporary Assembler lives only until run returns, so holding the assembly and unlockers by
// reference is enough.
Assembled assemble_storage_with(SourcePtr source, const Assembly& assembly, const Unlockers& unlockers,
                                std::function<bool()> stop) {
  return Assembler(std::move(source), assembly, unlockers, std::move(stop)).run();
}

Assembled assemble_storage(SourcePtr source, const Assembly& assembly, std::function<bool()> stop) {
  // Built on the first call and shared afterwards; the language makes that initialisation safe
  // when several threads arrive together.
  static const Unlockers unlockers = default_unlockers();
  return assemble_storage_with(std::move(source), assembly, unlockers, std::move(stop));
}

// Looks only at whether secrets or saved keys were supplied, without checking that they are valid
// or that an encrypted volume exists.
bool assembly_derives_keys(const Assembly& assembly) { return !assembly.secrets.empty() || !assembly.keys.empty(); }

// Merges the assembled parts into the source's layout and then cuts the gaps they cover. For a
// RAID member the source's own table, partitions and gaps are cleared first, leaving the parts
// alone.
void place_assembled_parts(DiskLayout& layout, bool raid_member, const std::vector<PartInfo>& parts) {
  if (raid_member) {
    layout.table = "membro de RAID";
    layout.partitions.clear();
    layout.gaps.clear();
  }
  std::vector<PartInfo> added;
  for (const PartInfo& part : parts) {
    // A partition already listed at the same start is kept and the assembled one is dropped. The
    // list grows inside the loop, so repeats among the parts are caught as well.
    const bool listed = std::any_of(layout.partitions.begin(), layout.partitions.end(),
                                    [&](const PartInfo& p) { return p.start == part.start; });
    if (listed) continue;
    layout.partitions.push_back(part);
    added.push_back(part);
  }
  // The space of an assembled volume is the volume's, not unpartitioned
  // space of the source: a gap read over it would carve the volume whole,
  // allocated files and all.
  if (added.empty()) return;
  std::vector<Gap> gaps;
  for (const Gap& g : layout.gaps) {
    // Two ranges overlap when each starts before the other ends. The part's end saturates, so one
    // reaching the top of the address range does not wrap and seem to end early.
    const bool cut = std::any_of(added.begin(), added.end(), [&](const PartInfo& p) {
      return p.start < g.start + g.len && saturating_add(p.start, p.len) > g.start;
    });
    // An untouched gap is kept whatever its size; the minimum below applies only to pieces left by
    // a cut.
    if (!cut) {
      gaps.push_back(g);
      continue;
    }
    // Each part in turn cuts the pieces left by the parts before it. A gap from 0 to 100 MiB with
    // parts at 10 to 30 and 50 to 60 ends as 0 to 10, 30 to 50 and 60 to 100.
    std::vector<Gap> pieces{g};
    for (const PartInfo& part : added) {
      const uint64_t lo = part.start, hi = saturating_add(part.start, part.len);
      std::vector<Gap> rest;
      for (const Gap& piece : pieces) {
        const uint64_t end = piece.start + piece.len;
        if (hi <= piece.start || lo >= end) {
          rest.push_back(piece);
          continue;
        }
        // At most one piece remains on each side of the part; a piece wholly covered by it adds
        // nothing and disappears.
        if (lo > piece.start) rest.push_back({piece.start, lo - piece.start});
        if (hi < end) rest.push_back({hi, end - hi});
      }
      pieces = std::move(rest);
    }
    // Pieces of one MiB or less are dropped, which removes alignment slack and the free MiB left
    // between placed volumes.
    for (const Gap& piece : pieces)
      if (piece.len > kMiB) gaps.push_back(piece);
  }
  layout.gaps = std::move(gaps);
}

// Assembly messages come first here, followed by the opened and the still locked volumes.
std::vector<std::string> inspect_assembly_warnings(const Assembled& assembled) {
  std::vector<std::string> out = assembled.messages;
  for (const OpenedVolume& v : assembled.opened)
    out.push_back("Volume aberto em " + std::to_string(v.start) + ": " + v.description + ".");
  for (const LockedVolume& v : assembled.locked)
    out.push_back("Volume cifrado em " + std::to_string(v.start) + " continua fechado: " + v.reason + ".");
  return out;
}

// The same facts with their own wording and order: opened and locked volumes lead, and the
// assembly messages close the list.
std::vector<std::string> scan_assembly_warnings(const Assembled& assembled) {
  std::vector<std::string> out;
  for (const OpenedVolume& v : assembled.opened)
    out.push_back("Volume cifrado aberto na posição " + std::to_string(v.start) + ": " + v.description + ".");
  for (const LockedVolume& v : assembled.locked)
    out.push_back("Volume cifrado na posição " + std::to_string(v.start) + " não foi aberto: " + v.reason + ".");
  out.insert(out.end(), assembled.messages.begin(), assembled.messages.end());
  return out;
}

}  // namespace zelto
