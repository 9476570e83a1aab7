#pragma once
// The core's one error type. Every fallible operation of the core throws a
// CoreError; its display text is what the examiner finally reads, so the
// kinds and their texts are fixed.

#include <exception>
#include <ostream>
#include <string>

namespace zelto {

// What went wrong at the I/O level, beside the operating-system code.
enum class IoKind {
  NotFound,       // the path or object does not exist
  PermissionDenied,
  UnexpectedEof,  // an exact read met the end of a source ("fim da origem")
  InvalidData,    // a format error of a reader, or a re-wrapped inner error
  Other,
};

// An I/O error: either an operating-system error code, or a kind with a text.
struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;      // errno; 0 when the error was made with a message
  std::string message;  // used when os_code is 0

  static IoError from_os(int code);
  static IoError with_message(IoKind kind, std::string message);

  // "{system message} (os error {code})" or the message itself.
  std::string text() const;
  bool operator==(const IoError&) const = default;
};

class CoreError : public std::exception {
 public:
  enum class Kind { Io, Message, Json };

  explicit CoreError(IoError io);
  // A sentence composed for the examiner, shown unchanged.
  static CoreError message(std::string text);
  // An error of the JSON reader or writer, shown behind "JSON inválido: ".
  static CoreError json(std::string text);
  // An operating-system error (errno).
  static CoreError os(int code);
  static CoreError io(IoKind kind, std::string text);
  // "fim da origem": an exact read met the end of its source.
  static CoreError end_of_source();
  // A format error of a reader: I/O kind, invalid data, with a fixed text.
  static CoreError invalid_data(std::string text);

  Kind kind() const { return kind_; }
  // The I/O payload; nullptr for the message and JSON kinds.
  const IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  // The message or JSON text (without the JSON prefix).
  const std::string& text() const { return text_; }

  // The display text: "erro de E/S: {}", "{}" or "JSON inválido: {}".
  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  CoreError(Kind kind, std::string text);
  Kind kind_;
  IoError io_;
  std::string text_;
  std::string display_;
};

// Writes the display text into a text sink; a failing sink is the caller's.
void core_error_display(const CoreError& e, std::ostream& out);
std::string core_error_to_string(const CoreError& e);

// Where an operation may only report I/O errors (opening a nested image), an
// inner error travels as invalid data whose message is its whole display text.
CoreError rewrap_as_invalid_data(const CoreError& inner);

}  // namespace zelto
