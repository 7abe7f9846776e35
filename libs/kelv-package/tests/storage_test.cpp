/*
 * Checks the S3 and Azure storage wrappers by their results and error texts. One test builds
 * errors directly; the other two start a local emulator, wait for its port, then run put, get and
 * delete calls through one client that blocks on each. Steps within a test depend on order: later
 * reads use objects stored earlier, and the refused-credentials case comes last.
 */
#include "kelv-package/storage.h"

#include <gtest/gtest.h>

#include "objstore/testing/emulator.h"

namespace emu = objstore::testing;

namespace {

using namespace kelv::package;

TEST(StorageErrors, Texts) {
  EXPECT_EQ(s3_key_dont_exists("a/b").display(), "Key a/b doesn't exists in S3 storage");
  EXPECT_EQ(azure_key_dont_exists("a/b").display(), "Key a/b doesn't exists in azure storage");
  // The service's own text goes into the cause chain, while the displayed text stays the general
  // "service error".
  auto e = s3_request_error(StorageErrorCode::S3GetObjectError,
                            objstore::Error(objstore::ErrorCode::Service, "403 AccessDenied"));
  EXPECT_EQ(e.display(), "service error");
  EXPECT_EQ(e.cause_chain(), std::vector<std::string>{"403 AccessDenied"});
}

TEST(S3Storage, ObjectsMissingKeysAndDeniedAccess) {
  // The emulator fills {0} with the port and {1} with the data folder. The bucket is created by
  // the command line, so no create call is needed before the first request.
  emu::Emulator s3rver("s3rver", "-d {1} -a 127.0.0.1 -p {0} -s --configure-bucket kelv-bucket");
  ASSERT_TRUE(emu::wait_for_port(s3rver.port));
  emu::Client c;
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", s3rver.port);
  S3Storage s3(c.http, "kelv-bucket", "us-east-1", endpoint, "S3RVER", "S3RVER");
  auto missing = c.wait(s3.get_object("no/such.kelvapplication"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), StorageErrorCode::S3KeyDontExists);
  EXPECT_EQ(missing.error().display(), "Key no/such.kelvapplication doesn't exists in S3 storage");
  // A put returns the key. Storing zero bytes shows that an empty object reads back as a
  // successful empty value, distinct from a missing key.
  EXPECT_EQ(c.wait(s3.put_object("empty", "")).value(), "empty");
  EXPECT_EQ(c.wait(s3.get_object("empty")).value(), "");
  ASSERT_TRUE(c.wait(s3.put_object("a/b", "bytes")));
  EXPECT_EQ(c.wait(s3.get_object("a/b")).value(), "bytes");
  EXPECT_TRUE(c.wait(s3.delete_object("a/b")));
  EXPECT_TRUE(c.wait(s3.delete_object("a/b")));  // a missing key deletes fine

  // Without credentials the read targets "empty", which exists by now, so the failure comes from
  // access and not from absence.
  S3Storage wrong(c.http, "kelv-bucket", "us-east-1", endpoint, std::nullopt, std::nullopt);
  auto denied = c.wait(wrong.get_object("empty"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), StorageErrorCode::S3GetObjectError);
  EXPECT_EQ(denied.error().display(), "service error");
}

TEST(AzureStorage, BlobsMissingNamesAndDeletes) {
  emu::Emulator azurite("azurite-blob",
                        "--blobHost 127.0.0.1 --blobPort {0} --location {1} --silent --skipApiVersionCheck");
  ASSERT_TRUE(emu::wait_for_port(azurite.port));
  emu::Client c;
  objstore::AzureConfig cfg{.account = "devstoreaccount1",
                            .access_key = emu::kAzuriteKey,
                            .container = "kelv",
                            .endpoint = fmt::format("http://127.0.0.1:{}/devstoreaccount1", azurite.port)};
  // Unlike the S3 bucket, the container isn't configured at startup and must exist before the
  // first put.
  ASSERT_TRUE(c.wait(objstore::AzureBlob(c.http, cfg).create_container()));
  AzureStorage azure(c.http, cfg);
  auto missing = c.wait(azure.get_blob("no/such"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Key no/such doesn't exists in azure storage");
  EXPECT_EQ(c.wait(azure.put_blob("empty", "")).value(), "empty");
  EXPECT_EQ(c.wait(azure.get_blob("empty")).value(), "");
  ASSERT_TRUE(c.wait(azure.put_blob("a/b", "bytes")));
  EXPECT_EQ(c.wait(azure.get_blob("a/b")).value(), "bytes");
  EXPECT_TRUE(c.wait(azure.delete_blob("a/b")));
  // Unlike S3, deleting a blob that is already gone is an error here.
  auto again = c.wait(azure.delete_blob("a/b"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), StorageErrorCode::AzureStorageError);

  // Base64 keeps the key well formed, so only its value is wrong.
  cfg.access_key = objstore::base64_encode("wrong key of some length");
  AzureStorage wrong(c.http, cfg);
  // Same name as the first lookup, so only the key explains the different error code.
  auto denied = c.wait(wrong.get_blob("no/such"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), StorageErrorCode::AzureStorageError);  // never "missing" then
}

}  // namespace
