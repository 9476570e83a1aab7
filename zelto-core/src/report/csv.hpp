#pragma once
// The CSV list of found files for spreadsheets, and the two formatters the
// case reports share with it (report_time, disk_position).
//
// The file: the UTF-8 byte-order mark, a fixed header row, then one row per
// file in the order given; fields separated by ";", lines ended by CR LF.
// Free-text fields (name, folder, extension, camera, note) are always quoted,
// and one that begins with = + - @ TAB or CR gets a single quote in front so
// that a spreadsheet never takes it for a formula. Every other field holds
// only digits, lower-case words, hyphens, colons and spaces.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/found.hpp"

namespace zelto {

// The mark and the header row with its CR LF: 178 bytes.
extern const std::string_view kCsvHeader;

// The whole file. Never fails.
std::string write_csv(std::span<const Found* const> rows);
// The same file in pieces of about a mebibyte, each handed to `sink` as soon
// as it is full: for lists too long to hold whole. What `sink` throws stops
// the writing.
void write_csv(std::span<const Found* const> rows, const std::function<void(std::string_view)>& sink);

// The quoted form of one free-text field: double quotes doubled, a single
// quote in front when the result begins with = + - @ TAB or CR, all of it in
// double quotes.
std::string csv_field(std::string_view text);
void append_csv_field(std::string& out, std::string_view text);

// "YYYY-MM-DD HH:MM:SS" in UTC for signed Unix seconds; empty when absent.
std::string report_time(std::optional<int64_t> seconds);

// Where a file's data begins on the source: the first run that is not sparse,
// or the first piece read from the source; none for resident data and for
// files without any such run.
std::optional<uint64_t> disk_position(const Found& found);

}  // namespace zelto
