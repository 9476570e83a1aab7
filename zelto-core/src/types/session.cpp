#include "types/session.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "types/codec.hpp"

namespace zelto {

// The scan options as a session stores them. The job keeps the examiner's
// secrets in memory for the life of the scan (a reconnect unlocks again), but
// none of them may reach a file: the list of secrets is written empty, and the
// remembered volume keys only when the examiner asked to remember them.
// Reading takes the stored options as they are.
struct StoredScanOptions : JsonType<ScanOptions> {
  using Base = JsonType<ScanOptions>;

  static Assembly stored_assembly(const Assembly& a) {
    Assembly s;
    s.raid = a.raid;
    s.members = a.members;
    s.remember_keys = a.remember_keys;
    if (a.remember_keys) s.keys = a.keys;
    return s;  // s.secrets stays empty
  }

  // The record's own members in order, with the stored assembly in place of
  // the one in memory (so the secrets are not even copied).
  template <class W>
  static void write(W& w, const ScanOptions& v) {
    const Assembly assembly = stored_assembly(v.assembly);
    w.begin_object();
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            constexpr const auto& f = std::get<I>(Base::fields);
            // A member left out at its default (as the options' own form
            // does) keeps older sessions' text unchanged.
            if constexpr (f.omit_default)
              if (v.*(f.member) == codec_detail::default_of(f)) return;
            w.key(f.key);
            if constexpr (std::is_same_v<typename Base::template field_t<I>::member_type, Assembly>)
              JsonType<Assembly>::write(w, assembly);
            else
              Base::template adapter<I>::write(w, v.*(f.member));
          }(),
          ...);
    }(std::make_index_sequence<Base::N>{});
    w.end_object();
  }

  // Sessions are written as text only; a value form would have to leave the
  // secrets out too.
  template <class X = void>
  static Json to_value(const ScanOptions&) {
    static_assert(sizeof(X) == 0, "a session has no value form");
    return {};
  }
};

// The found list of a session: possibly millions of files, most of the text.
struct StoredFoundList : JsonType<std::vector<Found>> {
  static void read(JsonReader& r, std::vector<Found>& out) { read_long(r, out); }
};

namespace {

// The session's text with its found list taken from `feed`; `between` runs
// before each call of `feed`, with the number of files written so far.
template <class Between>
void write_fed(CompactWriter& w, const SessionFile& session, const FoundFeed& feed, Between&& between) {
  using T = JsonType<SessionFile>;
  w.begin_object();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr const auto& f = std::get<I>(T::fields);
          static_assert(!f.omit_default, "every member of a session is written");
          w.quoted_key(std::string_view(T::template quoted<I>.data(), T::template quoted<I>.size()));
          if constexpr (std::is_same_v<typename T::template field_t<I>::member_type, std::vector<Found>>) {
            w.begin_array();
            size_t n = 0;
            const std::function<void(const Found&)> put = [&](const Found& file) {
              ++n;
              w.element();
              JsonType<Found>::write(w, file);
            };
            do between(n);
            while (feed(put));
            w.end_array();
          } else {
            T::template adapter<I>::write(w, session.*(f.member));
          }
        }(),
        ...);
  }(std::make_index_sequence<T::N>{});
  w.end_object();
}

}  // namespace

void session_file_to_json(const SessionFile& session, size_t count, const FoundFeed& feed, std::string& out) {
  CompactWriter w(out);
  size_t start = 0;
  bool started = false;
  write_fed(w, session, feed, [&](size_t n) {
    if (!started) {
      start = w.size();
      started = true;
    }
    // Room for the rest at the average so far, with an eighth and a
    // mebibyte to spare: taken here, between pieces.
    const size_t left = count > n ? count - n : 0;
    size_t need = n ? (w.size() - start) / n * left : 0;
    need += need / 8 + (1u << 20);
    w.reserve_more(need);
  });
}

void session_file_to_json(const SessionFile& session, const FoundFeed& feed, const TextSink& sink, size_t block) {
  std::string buffer;
  buffer.reserve(block + block / 4);
  {
    CompactWriter w(buffer);
    write_fed(w, session, feed, [&](size_t) {
      if (w.size() >= block) w.drain(sink);
    });
    if (w.size()) w.drain(sink);
  }
}

void session_file_to_json(const SessionFile& session, std::string& out) { encode_compact(session, out); }

SessionFile session_file_from_json(std::string_view text) { return decode_text<SessionFile>(text); }

std::optional<std::string> session_file_fault(const SessionFile& session) {
  if (session.version != kSessionVersion)
    return "versão " + std::to_string(session.version) + " desconhecida (esta versão do Zeltó lê a versão " +
           std::to_string(kSessionVersion) + ")";
  std::vector<uint64_t> ids;
  ids.reserve(session.found.size());
  for (const Found& f : session.found) ids.push_back(f.id);
  std::sort(ids.begin(), ids.end());
  const auto twice = std::adjacent_find(ids.begin(), ids.end());
  if (twice != ids.end())
    return "o arquivo encontrado de id " + std::to_string(*twice) + " aparece mais de uma vez";
  return std::nullopt;
}

}  // namespace zelto
