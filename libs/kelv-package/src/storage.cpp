/*
 * Adapts the object store clients for S3 and Azure to the package storage interface, translating
 * their results into StorageError. The constructors gather settings into a config and build a
 * shared client, and each operation awaits that client and maps the outcome. A read has three
 * results: the bytes, a "key doesn't exist" error, or a request error that keeps the client's own
 * error as its cause.
 */
#include "kelv-package/storage.h"

#include <fmt/format.h>

namespace kelv::package {

std::string_view debug_name(StorageErrorCode code) noexcept {
  switch (code) {
    case StorageErrorCode::IoError:
      return "IoError";
    case StorageErrorCode::S3PutObjectError:
      return "S3PutObjectError";
    case StorageErrorCode::S3GetObjectError:
      return "S3GetObjectError";
    case StorageErrorCode::S3DeleteObjectError:
      return "S3DeleteObjectError";
    case StorageErrorCode::S3ByteStreamError:
      return "S3ByteStreamError";
    case StorageErrorCode::AzureStorageError:
      return "AzureStorageError";
    case StorageErrorCode::AzureKeyDontExists:
      return "AzureKeyDontExists";
    case StorageErrorCode::S3KeyDontExists:
      return "S3KeyDontExists";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // warn about unhandled enumerators can point out a new code that lacks a name.
  return "Unknown";
}

StorageError s3_key_dont_exists(std::string_view key) {
  return StorageError(StorageErrorCode::S3KeyDontExists, fmt::format("Key {} doesn't exists in S3 storage", key));
}

StorageError azure_key_dont_exists(std::string_view key) {
  return StorageError(StorageErrorCode::AzureKeyDontExists, fmt::format("Key {} doesn't exists in azure storage", key));
}

// `code` says which operation failed and comes from the caller; the text says only at what stage.
// The details stay reachable through `error`, passed on as the cause.
StorageError s3_request_error(StorageErrorCode code, const objstore::Error& error) {
  // Also the text for an error code that matches none of the cases.
  std::string_view kind = "dispatch failure";
  switch (error.code()) {
    case objstore::ErrorCode::Transport:
      kind = "dispatch failure";
      break;
    case objstore::ErrorCode::Service:
      kind = "service error";
      break;
    case objstore::ErrorCode::Config:
      kind = "failed to construct request";
      break;
  }
  return StorageError(code, std::string(kind), error);
}

namespace {
// Unlike the S3 errors, the message here is the client's full text, and one code serves every
// Azure operation, so only the message tells the failures apart.
StorageError azure_error(const objstore::Error& error) {
  return StorageError(StorageErrorCode::AzureStorageError, error.display(), error);
}
}  // namespace

// Delegates to the config constructor. Absent credentials turn into empty strings, so past this
// point they cannot be told from credentials given as empty.
S3Storage::S3Storage(std::shared_ptr<net::http::Client> client, std::string bucket, std::string region,
                     std::string endpoint, std::optional<std::string> api_key, std::optional<std::string> api_secret)
    : S3Storage(std::move(client), objstore::S3Config{.region = std::move(region),
                                                      .bucket = std::move(bucket),
                                                      .endpoint = std::move(endpoint),
                                                      .access_key = api_key.value_or(""),
                                                      .secret_key = api_secret.value_or("")}) {}

// The client is held by shared pointer, so copies of this object use the same one.
S3Storage::S3Storage(std::shared_ptr<net::http::Client> client, objstore::S3Config config)
    : s3_(std::make_shared<objstore::S3>(std::move(client), std::move(config))) {}

// Do not keep the reference beyond the life of this storage; copy the name instead.
const std::string& S3Storage::bucket() const noexcept {
  return s3_->config().bucket;
}

boost::asio::awaitable<StorageResult<std::string>> S3Storage::put_object(std::string key, std::string bytes) const {
  // The local copy lives in the coroutine frame and keeps the client alive while the request is
  // suspended, even if this object is destroyed meanwhile. An asio awaitable does not run until it
  // is awaited or spawned, so the object must still exist at that point.
  auto s3 = s3_;
  auto r = co_await s3->put_object(std::move(key), std::move(bytes));
  if (!r) co_return std::unexpected(s3_request_error(StorageErrorCode::S3PutObjectError, r.error()));
  co_return std::move(*r);
}

boost::asio::awaitable<StorageResult<std::string>> S3Storage::get_object(std::string key) const {
  auto s3 = s3_;
  // The key is passed without a move because the missing-key message below still needs it.
  auto r = co_await s3->get_object(key);
  if (!r) co_return std::unexpected(s3_request_error(StorageErrorCode::S3GetObjectError, r.error()));
  // The request succeeded but holds no object: this is the missing key, kept apart from the
  // failure above.
  if (!r->has_value()) co_return std::unexpected(s3_key_dont_exists(key));
  // The first * unwraps the expected and the second the optional; both were checked above.
  co_return std::move(**r);
}

boost::asio::awaitable<StorageResult<void>> S3Storage::delete_object(std::string key) const {
  auto s3 = s3_;
  // Nothing uses the key after this call, so it can be moved, unlike in get_object.
  auto r = co_await s3->delete_object(std::move(key));
  if (!r) co_return std::unexpected(s3_request_error(StorageErrorCode::S3DeleteObjectError, r.error()));
  co_return StorageResult<void>{};
}

AzureStorage::AzureStorage(std::shared_ptr<net::http::Client> client, std::string account, std::string access_key,
                           std::string container, std::string endpoint)
    : AzureStorage(std::move(client), objstore::AzureConfig{.account = std::move(account),
                                                            .access_key = std::move(access_key),
                                                            .container = std::move(container),
                                                            .endpoint = std::move(endpoint)}) {}

// Both constructors end here, so this is the one place where the Azure client is created.
AzureStorage::AzureStorage(std::shared_ptr<net::http::Client> client, objstore::AzureConfig config)
    : blob_(std::make_shared<objstore::AzureBlob>(std::move(client), std::move(config))) {}

boost::asio::awaitable<StorageResult<std::string>> AzureStorage::put_blob(std::string key, std::string bytes) const {
  // Keeps the client alive across the suspension, as in S3Storage::put_object.
  auto blob = blob_;
  auto r = co_await blob->put_blob(std::move(key), std::move(bytes), "text/plain");
  if (!r) co_return std::unexpected(azure_error(r.error()));
  co_return std::move(*r);
}

boost::asio::awaitable<StorageResult<std::string>> AzureStorage::get_blob(std::string key) const {
  auto blob = blob_;
  // The properties are asked for first, and only this answer can produce AzureKeyDontExists. Each
  // successful read therefore costs two requests.
  auto props = co_await blob->properties(key);
  if (!props) co_return std::unexpected(azure_error(props.error()));
  if (!props->has_value()) co_return std::unexpected(azure_key_dont_exists(key));
  // The blob can change between the two requests, so a positive answer above does not guarantee
  // that there is something to read here.
  auto r = co_await blob->get_blob(key);
  if (!r) co_return std::unexpected(azure_error(r.error()));
  // Deleted between the two requests: a failure, not a missing key.
  if (!r->has_value()) {
    co_return std::unexpected(
        StorageError(StorageErrorCode::AzureStorageError, fmt::format("blob {} disappeared while it was read", key)));
  }
  co_return std::move(**r);
}

boost::asio::awaitable<StorageResult<void>> AzureStorage::delete_blob(std::string key) const {
  auto blob = blob_;
  auto r = co_await blob->delete_blob(std::move(key));
  // A refusal because the blob is missing arrives here as AzureStorageError, not as
  // AzureKeyDontExists.
  if (!r) co_return std::unexpected(azure_error(r.error()));
  co_return StorageResult<void>{};
}

}  // namespace kelv::package
