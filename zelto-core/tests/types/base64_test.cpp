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

}  // namespace
}  // namespace zelto
