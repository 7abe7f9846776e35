#include "objstore/objstore.h"
#include "objstore/testing/emulator.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/pool.h"

namespace asio = boost::asio;

namespace {

using objstore::testing::Emulator;
using objstore::testing::free_port;
using objstore::testing::wait_for_port;

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::move(net::WorkerPool::create("utility-pool", 2).value());
    client_ = net::http::Client::create(pool_->executor()).value();
  }
  void TearDown() override {
    client_.reset();
    pool_->shutdown();
    pool_->join();
  }
  template <class T>
  T wait(asio::awaitable<T> op) {
    return asio::co_spawn(pool_->executor(), std::move(op), asio::use_future).get();
  }
  std::unique_ptr<net::WorkerPool> pool_;
  std::shared_ptr<net::http::Client> client_;
};

TEST(SigV4, MatchesThePublishedExample) {
  net::http::Fields extra;
  extra.set("range", "bytes=0-9");
  objstore::SigV4Input in{.method = "GET",
                          .host = "examplebucket.s3.amazonaws.com",
                          .path = "/test.txt",
                          .query = "",
                          .payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                          .amz_date = "20130524T000000Z",
                          .region = "us-east-1",
                          .service = "s3",
                          .access_key = "AKIAIOSFODNN7EXAMPLE",
                          .secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                          .session_token = "",
                          .extra_headers = &extra};
  EXPECT_EQ(objstore::sigv4_authorization(in),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(Encoding, UriAndBase64) {
  EXPECT_EQ(objstore::uri_encode("a b/c+d~é", true), "a%20b/c%2Bd~%C3%A9");
  EXPECT_EQ(objstore::uri_encode("a/b", false), "a%2Fb");
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(objstore::base64_decode(objstore::base64_encode(s)), s);
  }
  EXPECT_FALSE(objstore::base64_decode("abc"));
}

class S3Test : public Fixture {
 protected:
  Emulator s3rver{"s3rver", "-d {1} -a 127.0.0.1 -p {0} -s --configure-bucket kelv-bucket"};
  objstore::S3Config config(std::string key = "S3RVER") {
    return {.region = "us-east-1",
            .bucket = "kelv-bucket",
            .endpoint = fmt::format("http://127.0.0.1:{}", s3rver.port),
            .access_key = std::move(key),
            .secret_key = "S3RVER"};
  }
};

TEST_F(S3Test, PutGetDeleteAndMissingKeys) {
  ASSERT_TRUE(wait_for_port(s3rver.port));
  objstore::S3 s3(client_, config());
  std::string key = "1.3.2/x86_64-unknown-linux-gnu/p9/org/proj/name file+1/abc.kelvapplication";
  std::string bytes(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  auto put = wait(s3.put_object(key, bytes));
  ASSERT_TRUE(put) << put.error().full_display();
  EXPECT_EQ(*put, key);
  auto got = wait(s3.get_object(key));
  ASSERT_TRUE(got) << got.error().full_display();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(**got == bytes);

  ASSERT_TRUE(wait(s3.put_object("empty", "")));
  auto empty = wait(s3.get_object("empty"));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(wait(s3.delete_object(key)));
  auto gone = wait(s3.get_object(key));
  ASSERT_TRUE(gone) << gone.error().full_display();
  EXPECT_FALSE(gone->has_value());  // NoSuchKey is a value
  EXPECT_TRUE(wait(s3.delete_object(key)));  // deleting a missing key succeeds

  // The emulator checks the access key but not V4 signatures (the published example above does).
  objstore::S3 wrong(client_, config("UNKNOWNKEY"));
  auto denied = wait(wrong.get_object("empty"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), objstore::ErrorCode::Service);
  EXPECT_NE(denied.error().display().find("InvalidAccessKeyId"), std::string::npos) << denied.error().display();

  auto cfg = config();
  cfg.bucket = "no-such-bucket";
  objstore::S3 nobucket(client_, cfg);
  auto missing_bucket = wait(nobucket.get_object("k"));
  ASSERT_FALSE(missing_bucket);  // a missing bucket is a failure, not a missing key
  EXPECT_NE(missing_bucket.error().display().find("NoSuchBucket"), std::string::npos);
}

TEST_F(S3Test, ListsKeysUnderAPrefixAcrossPages) {
  ASSERT_TRUE(wait_for_port(s3rver.port));
  objstore::S3 s3(client_, config());
  std::vector<std::string> keys = {"rel/kelv-1.0.0-x86_64-linux.zip", "rel/kelv-1.0.0-x86_64-linux.zip.sig",
                                   "rel/a&b <c>.txt", "other/x"};
  for (const auto& k : keys) ASSERT_TRUE(wait(s3.put_object(k, "xy")));
  auto rel = wait(s3.list_objects("rel/"));
  ASSERT_TRUE(rel) << rel.error().full_display();
  std::vector<std::string> names;
  for (const auto& o : *rel) names.push_back(o.key);
  EXPECT_EQ(names, (std::vector<std::string>{"rel/a&b <c>.txt", "rel/kelv-1.0.0-x86_64-linux.zip",
                                             "rel/kelv-1.0.0-x86_64-linux.zip.sig"}));
  EXPECT_EQ(rel->front().size, 2u);
  // Pages: the emulator makes its continuation tokens with DES, which Node's OpenSSL 3 offers
  // only through its legacy provider.
  ::setenv("NODE_OPTIONS", "--openssl-legacy-provider", 1);
  Emulator paging{"s3rver", "-d {1} -a 127.0.0.1 -p {0} -s --configure-bucket kelv-bucket"};
  ::unsetenv("NODE_OPTIONS");
  ASSERT_TRUE(wait_for_port(paging.port));
  auto paged_config = config();
  paged_config.endpoint = fmt::format("http://127.0.0.1:{}", paging.port);
  objstore::S3 paged(client_, paged_config);
  for (int i = 0; i < 1003; ++i) ASSERT_TRUE(wait(paged.put_object(fmt::format("many/{:04}", i), "xy")));
  ASSERT_TRUE(wait(paged.put_object("other/x", "xy")));
  auto many = wait(paged.list_objects("many/"));
  ASSERT_TRUE(many) << many.error().full_display();
  ASSERT_EQ(many->size(), 1003u) << "more than one page of 1000";
  EXPECT_EQ(many->back().key, "many/1002");
  auto none = wait(paged.list_objects("nothing/"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(S3Test, ServiceThatIsDownIsATransportError) {
  objstore::S3Config cfg = config();
  cfg.endpoint = fmt::format("http://127.0.0.1:{}", free_port());
  objstore::S3 s3(client_, cfg);
  auto r = wait(s3.get_object("k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), objstore::ErrorCode::Transport);
}

constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class AzureTest : public Fixture {
 protected:
  Emulator azurite{"azurite-blob", "--blobHost 127.0.0.1 --blobPort {0} --location {1} --silent --skipApiVersionCheck"};
  objstore::AzureConfig config(std::string key = kAzuriteKey) {
    return {.account = "devstoreaccount1",
            .access_key = std::move(key),
            .container = "kelv",
            .endpoint = fmt::format("http://127.0.0.1:{}/devstoreaccount1", azurite.port),
            .chunk_bytes = 1024 * 1024};
  }
};

TEST_F(AzureTest, UploadPropertiesChunkedDownloadAndDelete) {
  ASSERT_TRUE(wait_for_port(azurite.port));
  objstore::AzureBlob blob(client_, config());
  auto created = wait(blob.create_container());
  ASSERT_TRUE(created) << created.error().full_display();
  std::string name = "p9/org/proj/name/abc.kelvapplication";
  std::string bytes(2 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  auto put = wait(blob.put_blob(name, bytes));
  ASSERT_TRUE(put) << put.error().full_display();
  auto props = wait(blob.properties(name));
  ASSERT_TRUE(props && props->has_value()) << (props ? "missing" : props.error().full_display());
  EXPECT_EQ((*props)->size, bytes.size());
  EXPECT_EQ((*props)->content_type, "text/plain");
  auto got = wait(blob.get_blob(name));  // three ranges
  ASSERT_TRUE(got && got->has_value()) << (got ? "missing" : got.error().full_display());
  EXPECT_TRUE(**got == bytes);

  ASSERT_TRUE(wait(blob.put_blob("empty", "")));
  auto empty = wait(blob.get_blob("empty"));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(wait(blob.delete_blob(name)));
  auto gone = wait(blob.get_blob(name));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto again = wait(blob.delete_blob(name));  // the service refuses deleting a missing blob
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), objstore::ErrorCode::Service);

  objstore::AzureBlob wrong(client_, config(objstore::base64_encode("wrong key of some length")));
  auto denied = wait(wrong.get_blob("empty"));
  ASSERT_FALSE(denied);  // never "missing" with a wrong key
  EXPECT_EQ(denied.error().code(), objstore::ErrorCode::Service);
  auto denied_missing = wait(wrong.get_blob("no-such-blob"));
  ASSERT_FALSE(denied_missing);
}

}  // namespace
