// Object storage clients over the net HTTP client: S3 (Signature V4) and Azure Blob (Shared Key).
//
// Both read and write whole objects in memory. A missing object is a value (std::nullopt), not
// an error, so callers can tell "not there" from "the service failed".
//
//   objstore::S3 s3(client, {.region = "eu-west-1", .bucket = "b", .endpoint = "", ...});
//   auto bytes = co_await s3.get_object("a/b.bin");   // Result<std::optional<std::string>>
//
// Thread-safe: any number of operations may run at once over one client.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/client.h"
#include "support/error.h"

namespace objstore {

enum class ErrorCode {
  Transport,  // the request could not be made or its answer not read (connection, TLS, time-out)
  Service,    // the service answered with an error status
  Config,     // the endpoint cannot be used
};
std::string_view debug_name(ErrorCode code) noexcept;
using Error = support::Error<ErrorCode>;
template <class T>
using Result = std::expected<T, Error>;

enum class Addressing { Auto, PathStyle, VirtualHost };

// One entry of a bucket listing.
struct ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
};

struct S3Config {
  std::string region;
  std::string bucket;
  // "https://s3.<region>.amazonaws.com" when empty. Any S3-compatible endpoint works.
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // optional
  // Unsigned requests, for public buckets. Only by choice: a store whose credentials are missing
  // by mistake must be refused by the service, not quietly served as anonymous.
  bool anonymous = false;
  // Auto: virtual-host style ("bucket.host") for amazonaws.com endpoints, path style otherwise.
  Addressing addressing = Addressing::Auto;
};

class S3 {
 public:
  S3(std::shared_ptr<net::http::Client> client, S3Config config);

  // Replaces the object; returns the key.
  boost::asio::awaitable<Result<std::string>> put_object(std::string key, std::string bytes);
  // The object's bytes, or std::nullopt when the key does not exist (NoSuchKey).
  boost::asio::awaitable<Result<std::optional<std::string>>> get_object(std::string key);
  // Succeeds also for a key that does not exist.
  boost::asio::awaitable<Result<void>> delete_object(std::string key);
  // Every object whose key starts with `prefix` (ListObjectsV2, all pages followed), in the
  // service's order (ascending keys).
  boost::asio::awaitable<Result<std::vector<ObjectInfo>>> list_objects(std::string prefix);
  // Creates the bucket (used by tests and set-up tools); an existing bucket of ours is no failure.
  boost::asio::awaitable<Result<void>> create_bucket();

  const S3Config& config() const noexcept { return config_; }

 private:
  boost::asio::awaitable<Result<net::http::ClientResponse>> call(std::string method, std::string_view key,
                                                                 std::string body, std::string_view query = {});
  std::shared_ptr<net::http::Client> client_;
  S3Config config_;
};

struct AzureConfig {
  std::string account;
  std::string access_key;  // base64, as the portal shows it
  std::string container;
  // "https://<account>.blob.core.windows.net" when empty; for an emulator the account path is
  // part of it, e.g. "http://127.0.0.1:10000/devstoreaccount1".
  std::string endpoint;
  std::uint64_t chunk_bytes = 4 * 1024 * 1024;  // range size of downloads
};

struct BlobProperties {
  std::uint64_t size = 0;
  std::string content_type;
  std::string etag;
};

class AzureBlob {
 public:
  AzureBlob(std::shared_ptr<net::http::Client> client, AzureConfig config);

  // Uploads one block blob (a single Put Blob) with the given content type; returns the name.
  boost::asio::awaitable<Result<std::string>> put_blob(std::string name, std::string bytes,
                                                      std::string content_type = "text/plain");
  // The blob's properties, or std::nullopt when it does not exist.
  boost::asio::awaitable<Result<std::optional<BlobProperties>>> properties(std::string name);
  // The whole blob, read in ranges of `chunk_bytes`; std::nullopt when it does not exist.
  boost::asio::awaitable<Result<std::optional<std::string>>> get_blob(std::string name);
  // Deleting a blob that does not exist fails (the service refuses it).
  boost::asio::awaitable<Result<void>> delete_blob(std::string name);
  boost::asio::awaitable<Result<void>> create_container();

  const AzureConfig& config() const noexcept { return config_; }

 private:
  boost::asio::awaitable<Result<net::http::ClientResponse>> call(std::string method, std::string_view name,
                                                                 std::string query, net::http::Fields headers,
                                                                 std::string body);
  std::shared_ptr<net::http::Client> client_;
  AzureConfig config_;
  std::string key_;  // decoded access key
};

// Building blocks, public for tests: percent-encoding of a path (keeping '/'), HMAC-SHA256, base64
// (SHA-256 itself is support::sha256_hex).
std::string uri_encode(std::string_view text, bool keep_slash);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The Signature V4 Authorization header for a request (exposed for the known-answer test).
struct SigV4Input {
  std::string_view method, host, path, query;  // path already URI-encoded; query canonical
  std::string_view payload_hash;               // hex SHA-256 of the body
  std::string_view amz_date;                   // "20130524T000000Z"
  std::string_view region, service;
  std::string_view access_key, secret_key, session_token;
  const net::http::Fields* extra_headers = nullptr;  // further headers to sign
};
std::string sigv4_authorization(const SigV4Input& in);

// The error an answer with an error status becomes (reads the service's XML error body: S3's
// <Code> and <Message>, Azure's x-ms-error-code header or <Code>). Public for the fuzz target.
Error s3_service_error(std::string_view what, const net::http::ClientResponse& res);
Error azure_service_error(std::string_view what, const net::http::ClientResponse& res);
// Whether an S3 answer says the key does not exist (404 with the code NoSuchKey).
bool s3_missing_key(const net::http::ClientResponse& res);

}  // namespace objstore
