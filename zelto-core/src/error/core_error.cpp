/*
 * Builds the error values and composes their display text at construction, so later reads and
 * what() only hand out a stored string. The named factories lead to two constructors: one for I/O
 * errors, and one for message and JSON texts.
 */
#include "error/core_error.hpp"

#include <cerrno>
#include <cstring>

namespace zelto {

IoError IoError::from_os(int code) {
  IoError e;
  e.os_code = code;
  e.kind = code == ENOENT                   ? IoKind::NotFound
           : code == EACCES || code == EPERM ? IoKind::PermissionDenied
                                             : IoKind::Other;
  return e;
}

IoError IoError::with_message(IoKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string IoError::text() const {
  // Code 0 marks an error built from a message, so that text is returned unchanged.
  if (os_code == 0) return message;
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(os_code, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(os_code) + ")";
}

CoreError::CoreError(IoError io) : kind_(Kind::Io), io_(std::move(io)) {
  // Reads the member `io_`, because the parameter `io` has already been moved from.
  display_ = "erro de E/S: " + io_.text();
}

CoreError::CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  display_ = kind_ == Kind::Json ? "JSON inválido: " + text_ : text_;
}

CoreError CoreError::message(std::string text) { return CoreError(Kind::Message, std::move(text)); }
CoreError CoreError::json(std::string text) { return CoreError(Kind::Json, std::move(text)); }
CoreError CoreError::os(int code) { return CoreError(IoError::from_os(code)); }
CoreError CoreError::io(IoKind kind, std::string text) {
  return CoreError(IoError::with_message(kind, std::move(text)));
}
CoreError CoreError::end_of_source() { return io(IoKind::UnexpectedEof, "fim da origem"); }
CoreError CoreError::invalid_data(std::string text) { return io(IoKind::InvalidData, std::move(text)); }

void core_error_display(const CoreError& e, std::ostream& out) { out << e.display(); }

std::string core_error_to_string(const CoreError& e) { return e.display(); }

// Only the display text survives; the inner kind and code are dropped. A wrapped end_of_source()
// therefore displays as "erro de E/S: erro de E/S: fim da origem".
CoreError rewrap_as_invalid_data(const CoreError& inner) {
  return CoreError::invalid_data(inner.display());
}

}  // namespace zelto
