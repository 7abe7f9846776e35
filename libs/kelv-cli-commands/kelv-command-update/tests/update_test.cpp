// The pieces of the self-update that decide what is trusted: names, choice, signature, archive.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>

#include "kelv-command-update/update.h"

namespace {

using namespace kelv::update;
using support::semver::Version;

// Dereferences without a check, so it is only for literals known to parse.
Version v(const char* text) { return *Version::parse(text); }

// The refused names each differ from a good one in one respect: a "v" before the version, a
// version of two parts, another architecture, an added ".sig", another program name.
TEST(Update, ArchiveNamesCarryTheVersion) {
  struct Case {
    std::string name;
    std::optional<std::string> version;
  } cases[] = {
      {"kelv-1.4.0-x86_64-linux.zip", "1.4.0"},
      {"kelv-2.0.0-rc.1-x86_64-linux.zip", "2.0.0-rc.1"},
      {"kelv-v1.4.0-x86_64-linux.zip", std::nullopt},
      {"kelv-1.4-x86_64-linux.zip", std::nullopt},
      {"kelv-1.4.0-aarch64-linux.zip", std::nullopt},
      {"kelv-1.4.0-x86_64-linux.zip.sig", std::nullopt},
      {"other-1.4.0-x86_64-linux.zip", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = archive_version(c.name);
    // Versions are compared as text, so a pre-release part such as "-rc.1" has to survive parsing
    // and printing unchanged.
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, c.version) << c.name;
  }
  EXPECT_EQ(archive_name(v("1.4.0")), "kelv-1.4.0-x86_64-linux.zip");
}

TEST(Update, ChoosesTheHighestVersionAboveOurs) {
  // 1.10.0 stands before 1.9.9 and would lose to it in a text comparison, so "b" is found only by
  // comparing the parts as numbers, and not by taking the last entry.
  std::vector<Release> releases = {{v("1.2.0"), "a", "", ""}, {v("1.10.0"), "b", "", ""}, {v("1.9.9"), "c", "", ""}};
  EXPECT_EQ(choose_release(releases, v("1.3.2"))->name, "b");
  EXPECT_FALSE(choose_release(releases, v("1.10.0")));
  EXPECT_FALSE(choose_release({}, v("1.3.2")));
}

// Makes a fresh key pair on each run, so no private key has to be stored with the tests.
TEST(Update, SignatureChecks) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
  EVP_PKEY_CTX_free(kctx);
  unsigned char pub[32];
  std::size_t pub_len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub, &pub_len), 1);
  std::string hex;
  for (unsigned char c : pub) {
    // High half first, as from_hex reads it: 0xa7 gives c >> 4 = 10, 'a', then c & 15 = 7, '7'.
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }

  std::vector<std::uint8_t> data = {'z', 'i', 'p'};
  std::vector<std::uint8_t> sig(64);
  std::size_t sig_len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &sig_len, data.data(), data.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  EXPECT_TRUE(verify_signature(data, sig, hex));
  // The same signature as base64 text (with a line break) is accepted too.
  std::vector<unsigned char> b64(100);
  // 64 bytes become 88 characters plus a closing NUL, which fits the 100 bytes; n is 88 and leaves
  // the NUL out. With the line break the text has 89 bytes, so it cannot pass for a raw signature.
  int n = EVP_EncodeBlock(b64.data(), sig.data(), 64);
  std::vector<std::uint8_t> text(b64.begin(), b64.begin() + n);
  text.push_back('\n');
  EXPECT_TRUE(verify_signature(data, text, hex));

  auto tampered = data;
  // One flipped bit is enough: the signature is still well formed but no longer matches.
  tampered[0] ^= 1;
  EXPECT_EQ(verify_signature(tampered, sig, hex).error().code(), UpdateErrorCode::BadSignature);
  // Ten characters are neither a raw signature nor base64, as 10 is no multiple of 4, so this
  // fails before any key is used.
  EXPECT_EQ(verify_signature(data, std::vector<std::uint8_t>(10, 'x'), hex).error().code(), UpdateErrorCode::BadSignature);
  EXPECT_EQ(verify_signature(data, sig, "").error().code(), UpdateErrorCode::NoKey);
  // The right length for a key, but 'z' is no hex digit.
  EXPECT_EQ(verify_signature(data, sig, std::string(64, 'z')).error().code(), UpdateErrorCode::NoKey);
}

// Builds the zip through a temporary file, since zip_open works on a path, and returns its bytes.
// mkstemp fills in the X's, so `path` has to be a writable array.
std::vector<std::uint8_t> zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  char path[] = "/tmp/kelv-update-zip-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // `entries` has to stay alive until then.
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), s, 0);
  }
  zip_close(z);
  std::FILE* f = std::fopen(path, "rb");
  std::vector<std::uint8_t> out;
  // `c` is an int so that the byte 0xFF is not mistaken for EOF.
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  std::remove(path);
  return out;
}

TEST(Update, ArchiveEntries) {
  // The line break after the version and the extra "docs/x" entry are both accepted.
  auto ok = read_release_archive(zip_of({{"VERSION", "1.4.0\n"}, {"kelv", "K"}, {"kelv-runtime", "R"}, {"docs/x", "d"}}),
                                 v("1.4.0"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->kelv, std::vector<std::uint8_t>{'K'});
  EXPECT_EQ(ok->runtime, std::vector<std::uint8_t>{'R'});
  // Build metadata counts as a difference: "1.4.0+build" is not 1.4.0. In the last two cases all
  // required entries are present, yet one path that climbs out or is absolute refuses the whole
  // archive.
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    UpdateErrorCode code;
  } cases[] = {
      {{{"VERSION", "1.0.0"}, {"kelv", "K"}, {"kelv-runtime", "R"}}, UpdateErrorCode::VersionMismatch},
      {{{"VERSION", "1.4.0+build"}, {"kelv", "K"}, {"kelv-runtime", "R"}}, UpdateErrorCode::VersionMismatch},
      {{{"kelv", "K"}, {"kelv-runtime", "R"}}, UpdateErrorCode::BadArchive},
      {{{"VERSION", "1.4.0"}, {"kelv", "K"}}, UpdateErrorCode::BadArchive},
      {{{"VERSION", "1.4.0"}, {"kelv", "K"}, {"kelv-runtime", "R"}, {"a/../../x", "e"}}, UpdateErrorCode::BadArchive},
      {{{"VERSION", "1.4.0"}, {"kelv", "K"}, {"kelv-runtime", "R"}, {"/etc/x", "e"}}, UpdateErrorCode::BadArchive},
  };
  for (const auto& c : cases) {
    auto r = read_release_archive(zip_of(c.entries), v("1.4.0"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().display();
  }
  // Too short for a zip, whose end record alone takes 22 bytes.
  std::vector<std::uint8_t> junk = {'P', 'K', 0, 0};
  EXPECT_EQ(read_release_archive(junk, v("1.4.0")).error().code(), UpdateErrorCode::BadArchive);
}

// Each step mends the setting that was refused before and so reaches the next check; this pins the
// order of the checks in update(). All of them return before a connection is tried, so the test
// needs no server.
TEST(Update, RefusesBeforeAnyDownload) {
  UpdateSettings s{.source = "", .public_key_hex = std::string(64, 'a'), .current = v("1.3.2")};
  EXPECT_EQ(update(s).error().code(), UpdateErrorCode::NoSource);
  s.source = "ftp://x";
  EXPECT_EQ(update(s).error().code(), UpdateErrorCode::InvalidSource);
  s.source = "gitlab:http://127.0.0.1:1/api/v4/projects/1";
  EXPECT_EQ(update(s).error().display(), "Updating from Gitlab requires a provided auth-key");
  s.auth_key = "t";
  s.public_key_hex = "";
  EXPECT_EQ(update(s).error().code(), UpdateErrorCode::NoKey);
}

}  // namespace
