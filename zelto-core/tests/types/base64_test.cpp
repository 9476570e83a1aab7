#include "types/base64.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "support/tools.hpp"

namespace zelto {
namespace {

TEST(Base64, EncodesWithPaddingLikeOpenSsl) {
  for (size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    Bytes data = test::random_bytes(n, n + 1);
    std::string ours = base64::encode(data);
    std::string theirs(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), data.data(), static_cast<int>(n));
    theirs.resize(static_cast<size_t>(len));
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(base64::decode_lenient(ours), data);
  }
}

TEST(Base64, DecodingSkipsWhatIsNotInTheAlphabet) {
  struct Case {
    const char* name;
    const char* text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"padded", "aGk=", {'h', 'i'}},
      {"unpadded", "aGk", {'h', 'i'}},
      {"line breaks and blanks", "aG\r\n k=\n", {'h', 'i'}},
      {"padding in the middle", "a=G=k", {'h', 'i'}},
      {"single character", "Q", {}},
      {"two characters", "QQ", {'A'}},
      {"only junk", "=*!\t", {}},
      {"plus and slash", "+/+/", {0xfb, 0xff, 0xbf}},
      {"url-safe alphabet is junk", "-_-_", {}},
      {"non-ascii skipped", "aGk\xc3\xa9", {'h', 'i'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64::decode_lenient(c.text), c.bytes);
  }
}

// Strict decoding skips only the characters it is given; a valid text gives
// what the lenient decoder gives, and encoded bytes (encoding is checked
// against OpenSSL above) come back whole.
TEST(Base64, DecodingSkipsOnlyWhatItIsToldToSkip) {
  struct Case {
    const char* text;
    const char* skipped;
    bool valid;
  } cases[] = {
      {"aGk=", "=", true},          {"aG\r\nk=", "\r\n=", true}, {"aG k=", "\r\n=", false},
      {"aG\tk", "\t =", true},      {"aGk-", "\t =", false},     {"aGk=", "", false},
      {"", "", true},               {"aGk\xc3\xa9", "=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = base64::decode_skipping(c.text, c.skipped);
    ASSERT_EQ(got.has_value(), c.valid);
    if (got) EXPECT_EQ(*got, base64::decode_lenient(c.text));
  }
  for (size_t n = 0; n < 20; ++n) {
    const Bytes data = test::random_bytes(n, n + 7);
    std::string text = base64::encode(data);
    text.insert(text.size() / 2, "\n");
    EXPECT_EQ(base64::decode_skipping(text, "\n="), data) << n;
  }
}

}  // namespace
}  // namespace zelto
