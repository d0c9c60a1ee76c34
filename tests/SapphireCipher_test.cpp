#include "crypto/kvoSapphire2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/MemoryStream.h"

namespace ql {
namespace {

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Digest of data fed in pieces of the given sizes (cycled), the last piece taking the rest.
std::string DigestHex(const HashClassInfo& cls, std::string_view data,
                      std::vector<std::int32_t> pieces = {}) {
  auto h = cls.create();
  h->Start();
  if (pieces.empty()) pieces.push_back(static_cast<std::int32_t>(data.size()));
  std::size_t at = 0;
  for (std::size_t k = 0; at < data.size(); ++k) {
    const std::size_t n = std::min<std::size_t>(pieces[k % pieces.size()], data.size() - at);
    h->Update(data.data() + at, static_cast<std::int32_t>(n));
    at += n;
  }
  h->Finish();
  EXPECT_EQ(h->DigestSize(), cls.digestSize);
  return Hex(h->Digest(), static_cast<std::size_t>(h->DigestSize()));
}

std::string Repeat(std::string_view s, std::size_t times) {
  std::string r;
  for (std::size_t i = 0; i < times; ++i) r += s;
  return r;
}

TEST(HashFamily, PublishedAndOwnVectors) {
  const HashClassInfo& md5 = THash_MD5::Class();
  const HashClassInfo& rmd = THash_RipeMD256::Class();
  const HashClassInfo& sap = THash_Sapphire320::Class();
  const std::string az = "abcdefghijklmnopqrstuvwxyz";
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string digits80 = Repeat("1234567890", 8);
  const std::string abcdq = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    const HashClassInfo& cls;
    std::string input;
    const char* expected;
  } cases[] = {
      // RFC 1321 test suite.
      {md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {md5, az, "c3fcd3d76192e4007dfb496cca67e13b"},
      {md5, alnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
      {md5, digits80, "57edf4a22be3c955ac49da2e2107b67a"},
      // Padding boundary: 55 bytes pad into one final block, 56 need a second one.
      {md5, std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {md5, std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {md5, std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {md5, std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
      // Published RIPEMD-256 vectors.
      {rmd, "", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
      {rmd, "a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
      {rmd, "abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
      {rmd, "message digest", "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
      {rmd, az, "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
      {rmd, abcdq, "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
      {rmd, alnum, "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
      {rmd, digits80, "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
      // The 320-bit hash: the list files' key depends on these bit for bit.
      {sap, "abc",
       "da8b07a2cf5ab6a002d609fa658651a2338e603888797eb4f298a77214d87e3c707a05b38bfd9b2c"},
      {sap, "", "49a27c70795bcab4d0c5e742e6df971dd7a58a5406ed323fcf9aa40fa229efb6c06c22959a9ebcaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls.name) + " of \"" + c.input + "\"");
    EXPECT_EQ(DigestHex(c.cls, c.input), c.expected);
    // Byte-wise feeding hits every buffering path and must change nothing.
    EXPECT_EQ(DigestHex(c.cls, c.input, {1}), c.expected);
  }
}

TEST(HashFamily, MillionA) {
  const std::string a(1000000, 'a');
  // Odd piece sizes, so the buffer is partly filled across calls most of the time.
  const std::vector<std::int32_t> pieces = {1000, 7, 64, 129, 3};
  EXPECT_EQ(DigestHex(THash_MD5::Class(), a), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(DigestHex(THash_MD5::Class(), a, pieces), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(DigestHex(THash_RipeMD256::Class(), a),
            "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978");
  EXPECT_EQ(DigestHex(THash_RipeMD256::Class(), a, pieces),
            "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978");
}

TEST(HashFamily, SplittingAndEmptyUpdatesChangeNothing) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>((i * 37 + 11) & 0xFF);
  for (const HashClassInfo* cls :
       {&THash_MD5::Class(), &THash_RipeMD256::Class(), &THash_Sapphire320::Class()}) {
    SCOPED_TRACE(cls->name);
    const std::string whole = DigestHex(*cls, data);
    for (const auto& pieces : std::vector<std::vector<std::int32_t>>{
             {1}, {3, 61}, {63}, {64}, {65}, {55, 1, 8}, {128, 172}}) {
      EXPECT_EQ(DigestHex(*cls, data, pieces), whole);
    }
    // Zero and negative lengths feed nothing; Start makes the object reusable.
    auto h = cls->create();
    h->Start();
    h->Update("junk", 4);
    h->Finish();
    h->Start();
    h->Update(data.data(), 100);
    h->Update(data.data() + 100, 0);
    h->Update(data.data() + 100, -5);
    h->Update(data.data() + 100, 200);
    h->Finish();
    EXPECT_EQ(Hex(h->Digest(), static_cast<std::size_t>(h->DigestSize())), whole);
  }
}

TEST(HashFamily, SelectionByName) {
  const HashClassInfo* md5 = &THash_MD5::Class();
  const HashClassInfo* rmd = &THash_RipeMD256::Class();
  const HashClassInfo* sap = &THash_Sapphire320::Class();
  struct Case {
    const char* name;
    const HashClassInfo* expected;
  } cases[] = {
      {"MD5", md5},       {"md5", md5},       {"SAPPHIRE320", sap},    {"Sapphire320", sap},
      {"ripemd256", rmd}, {"RIPEMD256", rmd}, {"RIPEMD-256", nullptr}, {"SHA1", nullptr},
      {" MD5", nullptr},  {"MD5 ", nullptr},  {"", nullptr},           {"SAPPHIRE", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindHashClass(c.name), c.expected);
  }
  EXPECT_EQ(FindHashClass(std::string_view("MD5\0", 4)), nullptr);
  EXPECT_EQ(&DefaultHashClass(), md5);
  EXPECT_EQ(md5->digestSize, 16);
  EXPECT_EQ(rmd->digestSize, 32);
  EXPECT_EQ(sap->digestSize, 40);
}

// ---- TSapphire ----------------------------------------------------------------------------

constexpr std::string_view kKey = "a key text of the usual kind";

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

std::string Encrypt(TSapphire& c, std::string_view plain) {
  std::string out(plain.size(), '\0');
  c.EncryptBuffer(plain.data(), out.data(), out.size());
  return out;
}

std::string Decrypt(TSapphire& c, std::string_view cipher) {
  std::string out(cipher.size(), '\0');
  c.DecryptBuffer(cipher.data(), out.data(), out.size());
  return out;
}

std::string DecryptStreamed(std::string_view key, std::string_view hashName,
                            std::string_view cipher) {
  TSapphire c(key, hashName);
  MemoryStream source(cipher);
  MemoryStream dest;
  c.DecryptStream(&source, &dest, source.Size());
  return std::string(dest.Bytes());
}

TEST(Sapphire, UnkeyedCipherRaisesCode3WithItsMessage) {
  TSapphire c("", "SAPPHIRE320");
  EXPECT_FALSE(c.Initialized());
  char buf[4] = {};
  const auto expectRaise = [](auto&& action) {
    try {
      action();
      ADD_FAILURE() << "no ECipherException";
    } catch (const ECipherException& e) {
      EXPECT_EQ(e.ErrorCode(), 3);
      EXPECT_STREQ(e.what(), "TSapphire is not initialized call Init() or InitKey() before.");
    }
  };
  expectRaise([&] { c.EncryptBuffer(buf, buf, 4); });
  expectRaise([&] { c.DecryptBuffer(buf, buf, 0); });
  MemoryStream data("xyz");
  expectRaise([&] { c.DecryptStream(&data, nullptr, -1); });
  // Nothing to decrypt: the buffer routine is never reached, so nothing is raised.
  MemoryStream empty;
  EXPECT_NO_THROW(c.DecryptStream(&empty, nullptr, -1));
  EXPECT_NO_THROW(c.DecryptStream(&data, nullptr, 0));
  EXPECT_NO_THROW(c.DecryptStream(nullptr, &data, 10));
}

TEST(Sapphire, RoundTripAndChainingAcrossCalls) {
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 95u, 4096u, 4097u}) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n);
    TSapphire c(kKey, "SAPPHIRE320");
    const std::string cipher = Encrypt(c, plain);
    if (n >= 8) {
      EXPECT_NE(cipher, plain);
    }
    c.Rewind();
    EXPECT_TRUE(Decrypt(c, cipher) == plain);
    // In place, on a fresh object with the same key.
    TSapphire d(kKey, "sapphire320");
    std::string inPlace = cipher;
    d.DecryptBuffer(inPlace.data(), inPlace.data(), inPlace.size());
    EXPECT_TRUE(inPlace == plain);
    // Streamed in 4096-byte chunks: the same as one DecryptBuffer.
    EXPECT_TRUE(DecryptStreamed(kKey, "SAPPHIRE320", cipher) == plain);
  }
  // Calls whose lengths are multiples of 32 chain exactly like one call.
  const std::string plain = Pattern(200);
  TSapphire whole(kKey, "SAPPHIRE320");
  TSapphire split(kKey, "SAPPHIRE320");
  const std::string expected = Encrypt(whole, plain);
  std::string pieces = Encrypt(split, plain.substr(0, 64));
  pieces += Encrypt(split, plain.substr(64, 32));
  pieces += Encrypt(split, plain.substr(96));
  EXPECT_TRUE(pieces == expected);
}

TEST(Sapphire, TailUsesEnciphersCopyOfKeyedVector) {
  TSapphire probe(kKey, "SAPPHIRE320");
  TSapphire::Block keyStream = probe.Vector();
  probe.EncryptBlock(keyStream.data());
  for (std::size_t n = 1; n < 32; ++n) {
    const std::string in = Pattern(n);
    TSapphire c(kKey, "SAPPHIRE320");
    const std::string out = Decrypt(c, in);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(static_cast<std::uint8_t>(out[i]), static_cast<std::uint8_t>(in[i]) ^ keyStream[i])
          << "length " << n << " byte " << i;
    }
  }
}

TEST(Sapphire, KeyingByNameAndInitKeyLeavesInitState) {
  const std::string plain = Pattern(100);
  const auto encryptWith = [&](std::string_view hashName) {
    TSapphire c(kKey, hashName);
    return Encrypt(c, plain);
  };
  EXPECT_EQ(encryptWith("sapphire320"), encryptWith("SAPPHIRE320"));
  EXPECT_EQ(encryptWith("no such hash"), encryptWith("MD5"));
  EXPECT_EQ(encryptWith(""), encryptWith("md5"));
  EXPECT_NE(encryptWith("MD5"), encryptWith("RIPEMD256"));
  EXPECT_NE(encryptWith("MD5"), encryptWith("SAPPHIRE320"));

  TSapphire unknown(kKey, "RIPEMD-256");
  EXPECT_EQ(unknown.HashClass(), &THash_MD5::Class());  // resolved on first use

  // InitKey's self-encryption of the digest is undone by Rewind: the cipher stands exactly where
  // Init with the digest leaves it.
  THash_Sapphire320 h;
  h.Start();
  h.Update(kKey.data(), static_cast<std::int32_t>(kKey.size()));
  h.Finish();
  TSapphire manual("", "");
  manual.Init(h.Digest(), h.DigestSize());
  TSapphire keyed(kKey, "SAPPHIRE320");
  EXPECT_EQ(keyed.Vector(), manual.Vector());
  EXPECT_EQ(keyed.Feedback(), manual.Feedback());
  EXPECT_TRUE(Encrypt(keyed, plain) == Encrypt(manual, plain));
}

TEST(Sapphire, InitVariants) {
  const std::string plain = Pattern(70);
  // An explicit initial vector is taken as it is.
  TSapphire::Block iv;
  for (int i = 0; i < 32; ++i) iv[i] = static_cast<std::uint8_t>(i * 7);
  TSapphire withIv("", "");
  withIv.Init("k", 1, &iv);
  EXPECT_EQ(withIv.Vector(), iv);
  EXPECT_EQ(withIv.Feedback(), iv);
  // Key lengths of zero or less give the fixed starting state; lengths above 1024 are cut.
  TSapphire zero("", ""), negative("", "");
  zero.Init(nullptr, 0);
  negative.Init(nullptr, -3);
  EXPECT_TRUE(zero.Initialized());
  EXPECT_EQ(Encrypt(zero, plain), Encrypt(negative, plain));
  const std::string longKey = Pattern(1500);
  TSapphire cut("", ""), exact("", "");
  cut.Init(longKey.data(), 1500);
  exact.Init(longKey.data(), 1024);
  EXPECT_EQ(Encrypt(cut, plain), Encrypt(exact, plain));
  // Wipe forgets the key and leaves the fill byte in the vector.
  cut.Wipe();
  EXPECT_FALSE(cut.Initialized());
  TSapphire::Block fill;
  fill.fill(TSapphire::kVectorFillByte);
  EXPECT_EQ(cut.Vector(), fill);
}

TEST(Sapphire, DecryptStreamPositionsAndInPlace) {
  const std::string plain = Pattern(9000);
  TSapphire enc(kKey, "SAPPHIRE320");
  const std::string cipher = Encrypt(enc, plain);

  // In place over the whole stream (negative count: from position 0).
  TSapphire c1(kKey, "SAPPHIRE320");
  MemoryStream s(cipher);
  s.SetPosition(500);
  c1.DecryptStream(&s, nullptr, -1);
  EXPECT_TRUE(s.Bytes() == plain);

  // From the source's current position to the destination's, count bytes only.
  TSapphire c2(kKey, "SAPPHIRE320");
  MemoryStream src(std::string("HEAD") + cipher);
  src.SetPosition(4);
  MemoryStream dst(std::string("ab"));
  dst.SetPosition(2);
  // (A multiple of 32: a prefix that ended inside a block would take the tail path and no longer
  // match the whole message's encryption there.)
  c2.DecryptStream(&src, &dst, 4416);
  EXPECT_TRUE(dst.Bytes() == "ab" + plain.substr(0, 4416));
  EXPECT_EQ(src.Position(), 4420);
  EXPECT_EQ(dst.Position(), 4418);

  // A count past the end stops when the source has nothing more.
  TSapphire c3(kKey, "SAPPHIRE320");
  MemoryStream short1(cipher.substr(0, 96));
  MemoryStream out;
  c3.DecryptStream(&short1, &out, 1 << 20);
  EXPECT_TRUE(out.Bytes() == plain.substr(0, 96));
}

TEST(MemoryStream, ReadWriteSizeAndPosition) {
  MemoryStream m;
  EXPECT_EQ(m.Write("hello", 5), 5);
  EXPECT_EQ(m.Size(), 5);
  m.SetPosition(8);
  m.Write("!", 1);
  EXPECT_EQ(m.Bytes(), std::string("hello\0\0\0!", 9));
  m.SetPosition(3);
  char buf[16];
  EXPECT_EQ(m.Read(buf, 16), 6);
  EXPECT_EQ(m.Read(buf, 16), 0);
  m.SetSize(2);
  EXPECT_EQ(m.Position(), 2);
  EXPECT_EQ(m.TakeBytes(), "he");
  EXPECT_EQ(m.Size(), 0);
}

}  // namespace
}  // namespace ql
