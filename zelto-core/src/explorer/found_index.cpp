/*
 * Turns each found file into a fixed-size FileKeys record and keeps counters in step with the
 * list. A new file goes through make_keys, which stores its name and looks up or creates its
 * folder, camera and group entries, then count, then the key chunks. A change takes the old keys
 * out of the counters before the new ones go in, so the stored keys must stay untouched until
 * then. Snapshots share the chunks, and epoch_ decides when writable_keys has to copy one.
 */
#include "explorer/found_index.hpp"

#include <atomic>
#include <cstring>

#include "error/core_error.hpp"
#include "explorer/dates.hpp"
#include "explorer/folders.hpp"
#include "text/lower.hpp"

namespace zelto {

using namespace index_storage;

namespace {

// Spreads every input bit over the result, because group_id keeps only the low bits as a slot
// number.
uint64_t mix(uint64_t x) {  // splitmix64 finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Where a lowered name lies (see index_storage::kWholeBlock). Names shorter
// than kWholeBlock share 1 MiB blocks; a longer one has a block of its own,
// of exactly its length, and the length field kWholeBlock.
using index_storage::kWholeBlock;
// The block number has 24 bits in the packed reference, hence this limit.
constexpr uint64_t kMaxBlocks = uint64_t{1} << 24;

// Block 2, offset 5, length 3 packs as 2 << 40 | 5 << 20 | 3. The parts are not masked, so the
// caller must keep each within its field.
uint64_t pack_name(uint64_t block, uint64_t at, uint64_t len) { return block << 40 | at << 20 | len; }

// Every list gets an id of its own: answers made from one list never pass
// for answers of another.
std::atomic<uint64_t> g_next_list{1};

}  // namespace

// ---- views ----

// ---- the index ----

FoundIndex::FoundIndex() { stamp_.list = g_next_list.fetch_add(1); }

// Delegating first gives the index its list id and valid empty state before files are added.
FoundIndex::FoundIndex(std::span<const Found> files) : FoundIndex() {
  key_chunks_.reserve(files.size() / kKeysPerChunk + 1);
  for (const Found& f : files) added(f);
}

FoundIndex::FoundIndex(const FoundIndex& other) { copy_from(other); }

FoundIndex& FoundIndex::operator=(const FoundIndex& other) {
  // Without this test a self-assignment would clear the chunks it is about to copy from.
  if (this != &other) copy_from(other);
  return *this;
}

void FoundIndex::copy_from(const FoundIndex& other) {
  size_ = other.size_;
  stamp_ = other.stamp_;
  // The change counts carry over but the list id does not: from here the two lists may change
  // differently and still reach equal counts.
  stamp_.list = g_next_list.fetch_add(1);
  // The copied chunks are new and no snapshot holds them, so they start in the current epoch and
  // can be written in place.
  epoch_ = 1;
  key_chunks_.clear();
  for (const auto& c : other.key_chunks_) {
    key_chunks_.push_back(std::make_shared<KeyChunk>(*c));
    key_chunks_.back()->epoch = epoch_;
  }
  name_blocks_.clear();
  // The blocks are copied, not shared: both indexes go on appending at the same offset of their
  // current block and would overwrite each other's names.
  for (const auto& b : other.name_blocks_) {
    auto copy = std::make_shared<NameBlock>();
    copy->capacity = b->capacity;
    copy->bytes = std::make_unique<char[]>(b->capacity);
    std::memcpy(copy->bytes.get(), b->bytes.get(), b->capacity);
    name_blocks_.push_back(std::move(copy));
  }
  name_block_ = other.name_block_;
  name_used_ = other.name_used_;
  folder_chunks_.clear();
  for (const auto& c : other.folder_chunks_) folder_chunks_.push_back(std::make_shared<TextChunk<FolderText>>(*c));
  folder_files_ = other.folder_files_;
  folder_ids_ = other.folder_ids_;
  camera_chunks_.clear();
  for (const auto& c : other.camera_chunks_) camera_chunks_.push_back(std::make_shared<TextChunk<CameraText>>(*c));
  camera_files_ = other.camera_files_;
  camera_ids_ = other.camera_ids_;
  group_slots_ = other.group_slots_;
  group_keys_ = other.group_keys_;
  group_files_ = other.group_files_;
  counts_ = other.counts_;
}

const FileKeys& FoundIndex::keys(size_t pos) const {
  // Position 5000 is chunk 1 (5000 >> 12), entry 904 (5000 & 4095).
  return key_chunks_[pos >> kKeyShift]->keys[pos & (kKeysPerChunk - 1)];
}

// The text points into a name block, so it outlives the temporary view. Each call builds a whole
// view; a loop does better to take one view and ask that.
std::string_view FoundIndex::lowered_name(size_t pos) const { return view().lowered_name(pos); }

const FolderText& FoundIndex::folder(uint32_t id) const {
  return folder_chunks_[id >> kTextShift]->entries[id & (kTextsPerChunk - 1)];
}

const CameraText& FoundIndex::camera(uint32_t id) const {
  return camera_chunks_[id >> kTextShift]->entries[id & (kTextsPerChunk - 1)];
}

std::optional<uint32_t> FoundIndex::find_camera(std::string_view text) const {
  // Matches the exact text, case included; the transparent hash avoids building a std::string.
  auto it = camera_ids_.find(text);
  if (it == camera_ids_.end()) return std::nullopt;
  return it->second;
}

// Collects raw pointers and owns nothing. A later change may swap a chunk for its copy and free
// the one pointed to here, unless a snapshot holds it.
IndexView FoundIndex::view() const {
  IndexView v;
  v.size_ = size_;
  v.stamp_ = stamp_;
  v.key_chunks_.reserve(key_chunks_.size());
  for (const auto& c : key_chunks_) v.key_chunks_.push_back(c.get());
  v.name_blocks_.reserve(name_blocks_.size());
  // The capacity goes along because a name with a block of its own takes its length from it.
  for (const auto& b : name_blocks_) v.name_blocks_.emplace_back(b->bytes.get(), b->capacity);
  for (const auto& c : folder_chunks_) v.folder_chunks_.push_back(c.get());
  v.folder_count_ = folder_files_.size();
  for (const auto& c : camera_chunks_) v.camera_chunks_.push_back(c.get());
  v.camera_count_ = camera_files_.size();
  v.group_count_ = group_files_.size();
  return v;
}

IndexSnapshot FoundIndex::snapshot() const {
  IndexSnapshot s;
  s.key_chunks_.assign(key_chunks_.begin(), key_chunks_.end());
  s.name_blocks_.assign(name_blocks_.begin(), name_blocks_.end());
  s.folder_chunks_.assign(folder_chunks_.begin(), folder_chunks_.end());
  s.camera_chunks_.assign(camera_chunks_.begin(), camera_chunks_.end());
  // The view points at the same chunks the shared references above keep alive.
  s.view_ = view();
  // Every key chunk is now held by the snapshot: the next change of a file
  // already in one copies its chunk first.
  ++epoch_;
  return s;
}

// Leaves epoch_ alone, unlike snapshot(): no key chunk is shared here, so later changes need no
// extra copies.
FacetCounts FoundIndex::facet_counts() const {
  FacetCounts c;
  c.counts = counts_;
  c.total = size_;
  c.folder_files = folder_files_;
  c.camera_files = camera_files_;
  IndexSnapshot& s = c.texts;
  s.folder_chunks_.assign(folder_chunks_.begin(), folder_chunks_.end());
  s.camera_chunks_.assign(camera_chunks_.begin(), camera_chunks_.end());
  for (const auto& f : folder_chunks_) s.view_.folder_chunks_.push_back(f.get());
  s.view_.folder_count_ = folder_files_.size();
  for (const auto& f : camera_chunks_) s.view_.camera_chunks_.push_back(f.get());
  s.view_.camera_count_ = camera_files_.size();
  s.view_.stamp_ = stamp_;
  return c;
}

uint32_t FoundIndex::folder_id(const std::string& dir) {
  // Keyed by the dir as written: "a/b" and "/a/b/" get separate entries with the same trimmed
  // text.
  auto it = folder_ids_.find(std::string_view(dir));
  if (it != folder_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(folder_files_.size());
  // Ids are handed out in sequence, so id 1024 opens the second chunk. Existing chunks never move,
  // which keeps the pointers of views and snapshots valid.
  if (id % kTextsPerChunk == 0) folder_chunks_.push_back(std::make_shared<TextChunk<FolderText>>());
  std::string_view untrailed = dir;
  while (!untrailed.empty() && untrailed.back() == '/') untrailed.remove_suffix(1);
  // "/A/b/" is kept as it is, as "A/b" trimmed, and as "/a/b" lowered, with its leading slash. A
  // snapshot sharing the chunk is not disturbed, as this id lies past its folder count.
  folder_chunks_.back()->entries[id % kTextsPerChunk] =
      FolderText{dir, std::string(trim_slashes(dir)), unicode_lower(untrailed)};
  folder_files_.push_back(0);
  folder_ids_.emplace(dir, id);
  return id;
}

// Works like folder_id. Cameras differing only in case get separate entries.
uint32_t FoundIndex::camera_id(const std::string& camera) {
  auto it = camera_ids_.find(std::string_view(camera));
  if (it != camera_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(camera_files_.size());
  if (id % kTextsPerChunk == 0) camera_chunks_.push_back(std::make_shared<TextChunk<CameraText>>());
  camera_chunks_.back()->entries[id % kTextsPerChunk] = CameraText{camera, unicode_lower(camera)};
  camera_files_.push_back(0);
  camera_ids_.emplace(camera, id);
  return id;
}

// Finds the group of the pair or creates it, by linear probing. Ids are positions in group_keys_,
// so growing the table moves slots but changes no id.
uint32_t FoundIndex::group_id(uint64_t sig, uint64_t size) {
  // Grow at 3/4 full; capacities are powers of two.
  if ((group_keys_.size() + 1) * 4 > group_slots_.size() * 3) {
    // With 1024 slots and 768 groups, 769 * 4 exceeds 3072 and the table doubles. The free slots
    // that remain are what ends the probing loops.
    const size_t cap = group_slots_.empty() ? 1024 : group_slots_.size() * 2;
    group_slots_.assign(cap, kNoEntry);
    for (uint32_t g = 0; g < group_keys_.size(); ++g) {
      size_t at = mix(group_keys_[g].first ^ mix(group_keys_[g].second)) & (cap - 1);
      while (group_slots_[at] != kNoEntry) at = (at + 1) & (cap - 1);
      group_slots_[at] = g;
    }
  }
  const size_t mask = group_slots_.size() - 1;
  // Mixing size before it meets sig keeps swapped pairs such as (1, 2) and (2, 1) from starting at
  // the same slot, as a plain xor would make them.
  size_t at = mix(sig ^ mix(size)) & mask;
  while (group_slots_[at] != kNoEntry) {
    const uint32_t g = group_slots_[at];
    if (group_keys_[g].first == sig && group_keys_[g].second == size) return g;
    at = (at + 1) & mask;
  }
  const auto g = static_cast<uint32_t>(group_keys_.size());
  group_slots_[at] = g;
  group_keys_.emplace_back(sig, size);
  group_files_.push_back(0);
  return g;
}

uint64_t FoundIndex::store_name(const std::string& name) {
  scratch_.clear();
  unicode_lower_append(name, scratch_);
  const size_t len = scratch_.size();
  // Reference 0 has length 0, which lowered_name answers without looking at a block.
  if (len == 0) return 0;
  // Length is measured after lowering, which can change the byte count. name_block_ stays as it
  // is, so short names go on filling the shared block.
  if (len >= kWholeBlock) {
    if (name_blocks_.size() >= kMaxBlocks) throw CoreError::message("nomes de arquivo demais para o índice");
    auto block = std::make_shared<NameBlock>();
    block->capacity = len;
    block->bytes = std::make_unique<char[]>(len);
    std::memcpy(block->bytes.get(), scratch_.data(), len);
    name_blocks_.push_back(std::move(block));
    return pack_name(name_blocks_.size() - 1, 0, kWholeBlock);
  }
  // SIZE_MAX means no shared block exists yet. A name is never split: when it does not fit, the
  // rest of the block stays unused.
  if (name_block_ == SIZE_MAX || name_used_ + len > kNameBlockBytes) {
    if (name_blocks_.size() >= kMaxBlocks) throw CoreError::message("nomes de arquivo demais para o índice");
    auto block = std::make_shared<NameBlock>();
    block->capacity = kNameBlockBytes;
    block->bytes = std::make_unique<char[]>(kNameBlockBytes);
    name_blocks_.push_back(std::move(block));
    name_block_ = name_blocks_.size() - 1;
    name_used_ = 0;
  }
  // Past every name already stored: no snapshot reads these bytes.
  std::memcpy(name_blocks_[name_block_]->bytes.get() + name_used_, scratch_.data(), len);
  const uint64_t ref = pack_name(name_block_, name_used_, len);
  name_used_ += len;
  return ref;
}

// Builds the keys without counting them, though new folder, camera and group entries may be
// created. With reuse_name_of the name reference is taken over and nothing is stored again.
FileKeys FoundIndex::make_keys(const Found& f, const FileKeys* reuse_name_of) {
  FileKeys k;
  k.name = reuse_name_of ? reuse_name_of->name : store_name(f.name);
  // The flag tells an undated file from one whose date is 0.
  if (auto date = found_date(f)) {
    k.flags |= FileKeys::kDated;
    k.date = *date;
  }
  k.size = f.size;
  k.id = f.id;
  if (f.px) {
    k.flags |= FileKeys::kHasPx;
    k.px_w = f.px->first;
    k.px_h = f.px->second;
  }
  if (f.gps) k.flags |= FileKeys::kGps;
  k.category = f.category;
  k.confidence = f.confidence;
  k.origin = f.origin;
  if (f.dir) k.folder = folder_id(*f.dir);
  if (f.camera) k.camera = camera_id(*f.camera);
  // Size is part of the group key, so a file whose size changes moves to another group.
  if (f.sig) k.group = group_id(*f.sig, f.size);
  return k;
}

FileKeys& FoundIndex::writable_keys(size_t pos) {
  std::shared_ptr<KeyChunk>& chunk = key_chunks_[pos >> kKeyShift];
  // Chunk from epoch 1, snapshot raises epoch_ to 2: the first change copies the chunk and marks
  // it 2, later ones write in place until the next snapshot.
  if (chunk->epoch != epoch_) {
    // A snapshot may hold this chunk: it keeps the old copy.
    auto copy = std::make_shared<KeyChunk>(*chunk);
    copy->epoch = epoch_;
    chunk = std::move(copy);
  }
  return chunk->keys[pos & (kKeysPerChunk - 1)];
}

// Adds a file to the counters or takes it away; delta must be 1 or -1. Removal needs the same keys
// that were counted in, or the totals drift.
void FoundIndex::count(const FileKeys& k, int delta) {
  // -1 becomes the largest 64-bit value, and unsigned wrap-around makes adding it subtract one.
  const auto d = static_cast<uint64_t>(static_cast<int64_t>(delta));  // adds 1 or takes 1 away
  FoundCounts& c = counts_;
  c.categories[static_cast<size_t>(k.category)] += d;
  c.confidences[static_cast<size_t>(k.confidence)] += d;
  if (k.dated()) {
    const CivilDate day = civil_from_unix(k.date);
    c.months[day.year][day.month - 1] += d;
  } else {
    c.undated += d;
  }
  if (k.gps()) c.gps += d;
  if (k.size < kSmallFileBytes) c.small += d;
  // Widened before multiplying, since 70000 x 70000 overflows 32 bits. 1000 x 1000 counts, 1280 x
  // 720 (921,600) does not.
  if (k.has_px() && static_cast<uint64_t>(k.px_w) * k.px_h >= 1000000) c.mp1 += d;
  // Each file lands in exactly one of carved, root or a folder. A dir of "/" has an entry, but its
  // trimmed text is empty, so it counts as root.
  if (k.origin == Origin::Carved) {
    c.carved += d;
  } else if (k.folder == kNoEntry || folder(k.folder).trimmed.empty()) {
    c.root += d;
  } else {
    folder_files_[k.folder] += d;
  }
  if (k.camera != kNoEntry) camera_files_[k.camera] += d;
  if (k.group != kNoEntry) {
    uint32_t& n = group_files_[k.group];
    if (delta > 0) {
      // A group of n files adds n - 1 duplicates: three files count 0, 1, 2 on the way in, and
      // removing one brings it back to 1.
      if (n > 0) ++c.duplicates;
      ++n;
    } else {
      --n;
      if (n > 0) --c.duplicates;
    }
  }
}

void FoundIndex::added(const Found& f) {
  // Keys come first because store_name can throw: the counters and size_ are then still as they
  // were.
  const FileKeys k = make_keys(f, nullptr);
  count(k, 1);
  if (size_ % kKeysPerChunk == 0) {
    key_chunks_.push_back(std::make_shared<KeyChunk>());
    key_chunks_.back()->epoch = epoch_;
  }
  // Past the end of every snapshot: written in place whoever holds the chunk.
  key_chunks_.back()->keys[size_ % kKeysPerChunk] = k;
  ++size_;
  stamp_.size = size_;
}

// Unlike changed(), this does both counting steps itself, so leaving() must not be called before
// it.
void FoundIndex::replaced(size_t pos, const Found& old, const Found& now) {
  count(keys(pos), -1);
  const bool renamed = old.name != now.name;
  if (renamed) ++stamp_.renames;
  // An unchanged name keeps its reference; a new one is stored at a new place, so snapshots still
  // read the old text.
  const FileKeys k = make_keys(now, renamed ? nullptr : &keys(pos));
  count(k, 1);
  writable_keys(pos) = k;
  ++stamp_.rewrites;
}

// Only the counters change; the stored keys stay, because changed() reads them for the name and
// for comparison.
void FoundIndex::leaving(size_t pos, const Found&) { count(keys(pos), -1); }

namespace {

// Whether only what the enrichment pass writes differs: the fingerprint
// (group), the date, the camera, the pixel size and the GPS flag.
bool only_retagged(const FileKeys& a, const FileKeys& b) {
  // Names are compared by reference, not text, which works because changed() reuses the stored
  // reference.
  return a.name == b.name && a.size == b.size && a.id == b.id && a.category == b.category &&
         a.confidence == b.confidence && a.origin == b.origin && a.folder == b.folder;
}

bool same_keys(const FileKeys& a, const FileKeys& b) {
  return only_retagged(a, b) && a.date == b.date && a.flags == b.flags && a.px_w == b.px_w && a.px_h == b.px_h &&
         a.camera == b.camera && a.group == b.group;
}

}  // namespace

// Must follow leaving() for the same position, or the file is counted twice.
void FoundIndex::changed(size_t pos, const Found& now) {
  const FileKeys k = make_keys(now, &keys(pos));
  count(k, 1);
  const FileKeys& was = keys(pos);
  // Nothing differs, so cached answers stay valid and no chunk is copied; the count above has
  // already undone leaving().
  if (same_keys(was, k)) return;
  if (only_retagged(was, k)) ++stamp_.retags;
  else ++stamp_.rewrites;
  writable_keys(pos) = k;
}

// Moves one file between two confidence counters without rebuilding its keys. `old` must be the
// confidence it was counted under.
void FoundIndex::raised(size_t pos, Confidence old, Confidence now) {
  --counts_.confidences[static_cast<size_t>(old)];
  ++counts_.confidences[static_cast<size_t>(now)];
  writable_keys(pos).confidence = now;
  ++stamp_.raises;
}

}  // namespace zelto
