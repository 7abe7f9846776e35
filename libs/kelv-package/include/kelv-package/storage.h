// Package storage: the runtime's access to one S3 bucket or one Azure blob container, reading,
// writing and deleting whole objects by key. The module cache keeps application packages and
// compiled packages there; a missing key is told apart from a failing service so that callers
// can decide what "not there" means.
//
//   kelv::package::S3Storage s3(client, "bucket", "eu-west-1", endpoint, key, secret);
//   auto bytes = co_await s3.get_object("a/b.kelvapplication");  // S3KeyDontExists when missing
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"
#include "objstore/objstore.h"
#include "support/error.h"

namespace kelv::package {

enum class StorageErrorCode : std::uint8_t {
  IoError,
  S3PutObjectError,
  S3GetObjectError,
  S3DeleteObjectError,
  S3ByteStreamError,
  AzureStorageError,
  AzureKeyDontExists,
  S3KeyDontExists,
};
std::string_view debug_name(StorageErrorCode code) noexcept;
using StorageError = support::Error<StorageErrorCode>;
template <class T>
using StorageResult = std::expected<T, StorageError>;

// "Key «key» doesn't exists in S3 storage" / "... in azure storage".
StorageError s3_key_dont_exists(std::string_view key);
StorageError azure_key_dont_exists(std::string_view key);
// The text of an S3 request error names its kind only ("dispatch failure", "service error", ...);
// the client's own error is kept as the cause.
StorageError s3_request_error(StorageErrorCode code, const objstore::Error& error);

class S3Storage {
 public:
  // Builds the client settings; contacts nothing and cannot fail. Absent credentials are empty.
  S3Storage(std::shared_ptr<net::http::Client> client, std::string bucket, std::string region, std::string endpoint,
            std::optional<std::string> api_key, std::optional<std::string> api_secret);
  explicit S3Storage(std::shared_ptr<net::http::Client> client, objstore::S3Config config);

  boost::asio::awaitable<StorageResult<std::string>> put_object(std::string key, std::string bytes) const;
  boost::asio::awaitable<StorageResult<std::string>> get_object(std::string key) const;
  boost::asio::awaitable<StorageResult<void>> delete_object(std::string key) const;

  const std::string& bucket() const noexcept;

 private:
  std::shared_ptr<objstore::S3> s3_;
};

class AzureStorage {
 public:
  // `endpoint` empty: the account's public blob service.
  AzureStorage(std::shared_ptr<net::http::Client> client, std::string account, std::string access_key,
               std::string container, std::string endpoint = {});
  explicit AzureStorage(std::shared_ptr<net::http::Client> client, objstore::AzureConfig config);

  // One block blob with the content type "text/plain".
  boost::asio::awaitable<StorageResult<std::string>> put_blob(std::string key, std::string bytes) const;
  // AzureKeyDontExists when the blob's properties answer 404.
  boost::asio::awaitable<StorageResult<std::string>> get_blob(std::string key) const;
  // Deleting a missing blob fails (the service refuses it).
  boost::asio::awaitable<StorageResult<void>> delete_blob(std::string key) const;

 private:
  std::shared_ptr<objstore::AzureBlob> blob_;
};

}  // namespace kelv::package
