/*
 * Pins the user-facing texts of CoreError and the classification behind them. A table pairs errors
 * built through the factory functions with their expected text, and display(),
 * core_error_to_string, what() and core_error_display must agree on it. Further checks look at the
 * kind and I/O payload, then at an error raised by a real failed open.
 */
#include "error/core_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "source/byte_source.hpp"

namespace zelto {
namespace {

TEST(CoreError, DisplayTextsOfEachKind) {
  struct Case {
    const char* name;
    CoreError error;
    std::string display;
  };
  // Built from strerror, so the expected text follows the C library's wording; only the code
  // suffix is fixed here.
  const std::string enoent = std::string(std::strerror(ENOENT)) + " (os error 2)";
  Case cases[] = {
      {"empty message", CoreError::message(""), ""},
      {"message unchanged", CoreError::message("origem não encontrada: /x"), "origem não encontrada: /x"},
      {"json", CoreError::json("trailing characters at line 1 column 3"),
       "JSON inválido: trailing characters at line 1 column 3"},
      {"os error", CoreError::os(ENOENT), "erro de E/S: " + enoent},
      {"end of source", CoreError::end_of_source(), "erro de E/S: fim da origem"},
      {"invalid data", CoreError::invalid_data("tabela danificada"), "erro de E/S: tabela danificada"},
      {"rewrapped message", rewrap_as_invalid_data(CoreError::message("imagem EWF inválida")),
       "erro de E/S: imagem EWF inválida"},
      {"rewrapped io error shows the prefix twice", rewrap_as_invalid_data(CoreError::end_of_source()),
       "erro de E/S: erro de E/S: fim da origem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(core_error_to_string(c.error), c.display);
    EXPECT_STREQ(c.error.what(), c.display.c_str());
    std::ostringstream out;
    core_error_display(c.error, out);
    EXPECT_EQ(out.str(), c.display);
  }
}

TEST(CoreError, IoKindsAndPayload) {
  auto nf = CoreError::os(ENOENT);
  ASSERT_NE(nf.io_error(), nullptr);
  EXPECT_EQ(nf.io_error()->kind, IoKind::NotFound);
  EXPECT_EQ(nf.io_error()->os_code, ENOENT);
  EXPECT_EQ(CoreError::os(EIO).io_error()->kind, IoKind::Other);
  EXPECT_EQ(CoreError::os(EACCES).io_error()->kind, IoKind::PermissionDenied);
  EXPECT_EQ(CoreError::end_of_source().io_error()->kind, IoKind::UnexpectedEof);
  // Rewrapping flattens the error: the Json kind is lost, and its whole display text, prefix
  // included, becomes the message of an Io error of kind InvalidData.
  auto rw = rewrap_as_invalid_data(CoreError::json("x"));
  EXPECT_EQ(rw.kind(), CoreError::Kind::Io);
  EXPECT_EQ(rw.io_error()->kind, IoKind::InvalidData);
  EXPECT_EQ(rw.io_error()->message, "JSON inválido: x");
  EXPECT_EQ(CoreError::message("m").io_error(), nullptr);
  EXPECT_EQ(CoreError::json("j").kind(), CoreError::Kind::Json);
}

TEST(CoreError, MissingFileOpenedAsSource) {
  try {
    open_file_source("/nonexistent/zelto-missing-file");
    // FAIL() returns from the test instead of throwing, so a successful open cannot end up in the
    // handler below.
    FAIL() << "no error";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.display(), "erro de E/S: No such file or directory (os error 2)");
    EXPECT_EQ(e.io_error()->kind, IoKind::NotFound);
  }
}

}  // namespace
}  // namespace zelto
