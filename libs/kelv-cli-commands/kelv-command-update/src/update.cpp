/*
 * Updates the installed kelv programs from an S3 bucket or a GitLab project. Both sources are
 * reduced to the same list of releases, each with an archive and its ".sig", from which the
 * highest version above the running one is chosen. The archive and signature are held in memory,
 * and the order after the download is fixed: check the signature, read the archive, then write the
 * two programs. Network calls are coroutines that run on a one-thread pool while the caller
 * blocks. The first failure is returned as an UpdateError and ends the update.
 */
#include "kelv-command-update/update.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/client.h"
#include "net/pool.h"
#include "objstore/objstore.h"
#include "support/atomic_file.h"

namespace kelv::update {

namespace fs = std::filesystem;
using support::semver::Version;

// The switch has no default, so a compiler can warn about an enumerator without a name; a value
// outside the enum falls through to "Unknown".
std::string_view debug_name(UpdateErrorCode code) noexcept {
  switch (code) {
    case UpdateErrorCode::NoSource: return "NoSource";
    case UpdateErrorCode::InvalidSource: return "InvalidSource";
    case UpdateErrorCode::NoKey: return "NoKey";
    case UpdateErrorCode::MissingAuthKey: return "MissingAuthKey";
    case UpdateErrorCode::Download: return "Download";
    case UpdateErrorCode::BadSignature: return "BadSignature";
    case UpdateErrorCode::BadArchive: return "BadArchive";
    case UpdateErrorCode::VersionMismatch: return "VersionMismatch";
    case UpdateErrorCode::Io: return "Io";
  }
  return "Unknown";
}

namespace {

constexpr std::string_view kArchivePrefix = "kelv-";
constexpr std::string_view kArchiveSuffix = "-x86_64-linux.zip";

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Flushes each time so that a progress line is visible before the blocking step that follows, even
// when stdout is a pipe.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Runs the network side on a small pool of its own and waits for it.
class Network {
 public:
  // A failure of either step leaves client_ null instead of throwing, so ok() has to be checked
  // before client() or wait() is used.
  Network() {
    auto pool = net::WorkerPool::create("kelv-update", 1);
    if (pool) pool_ = std::move(*pool);
    if (pool_) {
      auto client = net::http::Client::create(pool_->executor());
      if (client) client_ = *client;
    }
  }
  // The client goes first because it was created on the pool's executor; the pool is then told to
  // stop and its thread is joined.
  ~Network() {
    client_.reset();
    if (pool_) {
      pool_->shutdown();
      pool_->join();
    }
  }
  bool ok() const { return client_ != nullptr; }
  const std::shared_ptr<net::http::Client>& client() const { return client_; }
  // Blocks the calling thread until `op` finishes and rethrows what it throws. It must not be
  // called from the pool itself: its one thread would wait for work that only it can run.
  template <class T>
  T wait(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(pool_->executor(), std::move(op), boost::asio::use_future).get();
  }

 private:
  std::unique_ptr<net::WorkerPool> pool_;
  std::shared_ptr<net::http::Client> client_;
};

UpdateError download_error(std::string what, std::string why) {
  return UpdateError(UpdateErrorCode::Download, fmt::format("{}: {}", what, why));
}

// A '%' without two hex digits after it is copied as it stands, and '+' is not turned into a
// space. "a%2Fb" becomes "a/b", while "50%" stays "50%".
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// --- S3 -------------------------------------------------------------------------------------

struct S3Source {
  objstore::S3Config config;
  std::string prefix;
};

UpdateResult<S3Source> parse_s3(std::string_view text, const std::optional<std::string>& auth_key) {
  std::string_view rest = text.substr(5);  // after "s3://"
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  S3Source s;
  auto slash = rest.find('/');
  s.config.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) s.prefix = std::string(rest.substr(slash + 1));
  // The closing slash makes the prefix name a folder: "kelv" would also list "kelv-old/...", and
  // the names cut from the keys would start with '/'.
  if (!s.prefix.empty() && s.prefix.back() != '/') s.prefix += '/';
  s.config.region = "us-east-1";
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Only the value is percent-decoded, after the split, so an encoded '&' or '=' inside it does
    // not break the pair apart.
    std::string key(pair.substr(0, eq)), value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (key == "endpoint") s.config.endpoint = value;
    else if (key == "region") s.config.region = value;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  if (s.config.bucket.empty())
    return std::unexpected(UpdateError(UpdateErrorCode::InvalidSource, "The update source names no bucket"));
  if (auth_key) {
    // Splits at the first colon, so the secret may contain further ones.
    auto colon = auth_key->find(':');
    if (colon == std::string::npos)
      return std::unexpected(
          UpdateError(UpdateErrorCode::InvalidSource, "An auth-key for S3 is written as ACCESS_KEY_ID:SECRET"));
    s.config.access_key = auth_key->substr(0, colon);
    s.config.secret_key = auth_key->substr(colon + 1);
  } else {
    s.config.anonymous = true;  // release buckets are public unless a key is given
  }
  return s;
}

// Text for messages only; the S3 downloads use the object key itself.
std::string s3_address(const objstore::S3& s3, const std::string& key) {
  std::string endpoint = s3.config().endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return fmt::format("{}/{}/{}", endpoint, s3.config().bucket, key);
}

// --- GitLab ---------------------------------------------------------------------------------

std::string origin_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  return fmt::format("{}://{}", u->scheme(), std::string_view(u->encoded_host_and_port()));
}

// Entries that do not fit (no tag, a tag that is no version, no links) are skipped one by one, so
// that a single odd release does not block updates; only a failed request or a body that is no
// array is an error.
UpdateResult<std::vector<Release>> gitlab_releases(Network& net, const std::string& api, const std::string& token) {
  net::http::ClientRequest req;
  req.url = api + "/releases";
  req.headers.set("PRIVATE-TOKEN", token);
  auto res = net.wait(net.client()->send(std::move(req)));
  if (!res) return std::unexpected(download_error("The release list could not be read", res.error().full_display()));
  if (res->status != 200)
    return std::unexpected(download_error("The release list could not be read", fmt::format("status {}", res->status)));
  std::vector<Release> out;
  // With exceptions switched off, malformed JSON gives a discarded value, which is_array() below
  // turns into the same error as a wrong type.
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (!doc.is_array()) return std::unexpected(download_error("The release list could not be read", "not a JSON array"));
  for (const auto& rel : doc) {
    if (!rel.is_object() || !rel.contains("tag_name") || !rel["tag_name"].is_string()) continue;
    std::string tag = rel["tag_name"].get<std::string>();
    // "v1.4.0" and "1.4.0" both name version 1.4.0.
    auto v = Version::parse(tag.starts_with('v') ? tag.substr(1) : tag);
    if (!v) continue;
    Release r{*v, archive_name(*v), "", ""};
    // Reading a missing key of a const JSON object with [] is undefined, so contains() has to come
    // before each access.
    const auto* links = rel.contains("assets") && rel["assets"].is_object() && rel["assets"].contains("links")
                            ? &rel["assets"]["links"]
                            : nullptr;
    if (links == nullptr || !links->is_array()) continue;
    for (const auto& link : *links) {
      if (!link.is_object() || !link.contains("name") || !link["name"].is_string()) continue;
      std::string url;
      // The direct asset address is preferred and "url" is the fallback. With neither, the address
      // stays empty and the release is dropped below.
      for (const char* field : {"direct_asset_url", "url"})
        if (link.contains(field) && link[field].is_string()) {
          url = link[field].get<std::string>();
          break;
        }
      if (link["name"] == r.name) r.archive_url = url;
      if (link["name"] == r.name + ".sig") r.signature_url = url;
    }
    // A release counts only with both links present, so one without a signature is never offered.
    if (!r.archive_url.empty() && !r.signature_url.empty()) out.push_back(std::move(r));
  }
  return out;
}

// `api` is used only to compare origins. Any status other than 200 is a failure, so an error page
// is never taken for an archive.
UpdateResult<Bytes> http_get(Network& net, const std::string& url, const std::string& token, const std::string& api) {
  net::http::ClientRequest req;
  req.url = url;
  // The token goes only back to the service it belongs to, never to a host a link points at.
  if (origin_of(url) == origin_of(api)) req.headers.set("PRIVATE-TOKEN", token);
  auto res = net.wait(net.client()->send(std::move(req)));
  if (!res) return std::unexpected(download_error("The download failed", res.error().full_display()));
  if (res->status != 200) return std::unexpected(download_error("The download failed", fmt::format("status {}", res->status)));
  return to_bytes(res->body);
}

UpdateResult<> install(const UpdateSettings& s, const ReleaseBinaries& binaries) {
  std::error_code ec;
  fs::create_directories(s.runtime_path.parent_path(), ec);
  // Both files are complete on disk before either replaces anything.
  for (const auto& [target, bytes] : {std::pair{s.cli_path, &binaries.kelv}, std::pair{s.runtime_path, &binaries.runtime}}) {
    // The result is an error code, true on failure. Mode 0755 keeps the new files executable.
    auto written = support::write_file_atomic(
        target, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes->data()), bytes->size()), 0755);
    if (written)
      return std::unexpected(
          UpdateError(UpdateErrorCode::Io, fmt::format("Unable to replace {}: {}", target.string(), written.message())));
  }
  return {};
}

}  // namespace

// Cuts the version out from between the fixed prefix and suffix: "kelv-1.4.0-x86_64-linux.zip" has
// 27 characters, and 27 - 5 - 17 leaves the 5 of "1.4.0". The ".sig" files fail the suffix test.
std::optional<Version> archive_version(std::string_view name) {
  if (!name.starts_with(kArchivePrefix) || !name.ends_with(kArchiveSuffix)) return std::nullopt;
  auto v = Version::parse(name.substr(kArchivePrefix.size(), name.size() - kArchivePrefix.size() - kArchiveSuffix.size()));
  if (!v) return std::nullopt;
  return *v;
}

// Counterpart of archive_version, built from the same constants, so the name looked for among
// GitLab links has the form accepted in a bucket.
std::string archive_name(const Version& version) {
  return fmt::format("{}{}{}", kArchivePrefix, version.to_string(), kArchiveSuffix);
}

// The comparison is strict, so the current version is never reinstalled and an older one never
// chosen; among equal versions the first in the list wins. Pre-releases are not filtered out.
// `best` points into `releases`, hence the copy on return.
std::optional<Release> choose_release(const std::vector<Release>& releases, const Version& current) {
  const Release* best = nullptr;
  for (const auto& r : releases)
    if (r.version > current && (best == nullptr || r.version > best->version)) best = &r;
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Settings are checked before Network is built, so a missing source, auth-key or public key is
// reported without starting a thread or a request.
UpdateResult<> update(const UpdateSettings& s) {
  if (s.source.empty())
    return std::unexpected(
        UpdateError(UpdateErrorCode::NoSource, "No update source is configured: set KELV_UPDATE_SOURCE"));
  bool gitlab = s.source.starts_with("gitlab:");
  bool s3 = s.source.starts_with("s3://");
  if (!gitlab && !s3)
    return std::unexpected(UpdateError(UpdateErrorCode::InvalidSource,
                                       fmt::format("Unknown update source '{}': use s3://... or gitlab:...", s.source)));
  if (gitlab && !s.auth_key)
    return std::unexpected(UpdateError(UpdateErrorCode::MissingAuthKey, "Updating from Gitlab requires a provided auth-key"));
  if (s.public_key_hex.empty())
    return std::unexpected(UpdateError(UpdateErrorCode::NoKey, "This build of kelv has no key to check updates with"));

  Network net;
  if (!net.ok()) return std::unexpected(download_error("The network could not be set up", "no client"));

  std::vector<Release> releases;
  // Declared after `net`, so it is destroyed before the pool is shut down.
  std::optional<objstore::S3> bucket;
  std::string api;
  if (s3) {
    auto src = parse_s3(s.source, s.auth_key);
    if (!src) return std::unexpected(src.error());
    bucket.emplace(net.client(), src->config);
    auto objects = net.wait(bucket->list_objects(src->prefix));
    if (!objects) return std::unexpected(download_error("The release list could not be read", objects.error().full_display()));
    std::vector<std::string> keys;
    for (const auto& o : *objects) keys.push_back(o.key);
    for (const auto& key : keys) {
      // Listed keys start with the prefix, so the cut stays in range. A key in a deeper folder
      // keeps a '/' in its name, as in "old/kelv-...", and is not taken as an archive.
      std::string name = key.substr(src->prefix.size());
      auto v = archive_version(name);
      if (!v || std::find(keys.begin(), keys.end(), key + ".sig") == keys.end()) continue;
      // For S3 the two url fields hold object keys, not addresses; get_object takes them as they
      // are.
      releases.push_back({*v, name, key, key + ".sig"});
    }
  } else {
    // Skips the 7 characters of "gitlab:". Trailing slashes go so that adding "/releases" gives a
    // single one.
    api = s.source.substr(7);
    while (!api.empty() && api.back() == '/') api.pop_back();
    auto list = gitlab_releases(net, api, *s.auth_key);
    if (!list) return std::unexpected(list.error());
    releases = std::move(*list);
  }

  auto chosen = choose_release(releases, s.current);
  // Also reached when the source lists no usable release at all; this counts as success.
  if (!chosen) {
    say("kelv is up to date\n");
    return {};
  }
  std::string address = s3 ? s3_address(*bucket, chosen->archive_url) : chosen->archive_url;
  if (s.verbose) {
    say(fmt::format("Selected release: {}\n", chosen->version.to_string()));
    say(fmt::format("New release: {}\n", chosen->name));
    say(fmt::format("Download address: {}\n", address));
  }
  say(fmt::format("Updating kelv from {} to {}\n", s.current.to_string(), chosen->version.to_string()));

  Bytes archive, signature;
  if (s3) {
    auto a = net.wait(bucket->get_object(chosen->archive_url));
    auto g = net.wait(bucket->get_object(chosen->signature_url));
    // Two layers are checked: the request may fail, or succeed without finding the object.
    if (!a || !a->has_value()) return std::unexpected(download_error("The release could not be downloaded", address));
    if (!g || !g->has_value())
      return std::unexpected(download_error("The release's signature could not be downloaded", address + ".sig"));
    archive = to_bytes(**a);
    signature = to_bytes(**g);
  } else {
    auto a = http_get(net, chosen->archive_url, *s.auth_key, api);
    if (!a) return std::unexpected(a.error());
    auto g = http_get(net, chosen->signature_url, *s.auth_key, api);
    if (!g) return std::unexpected(g.error());
    archive = std::move(*a);
    signature = std::move(*g);
  }
  // Has to come before the archive is read, so that only bytes covered by the signature reach the
  // zip reader and the disk.
  if (auto ok = verify_signature(archive, signature, s.public_key_hex); !ok) return std::unexpected(ok.error());
  // The signature covers the archive's bytes but not its name. Passing the chosen version lets the
  // reader refuse a signed archive published under another version's name.
  auto binaries = read_release_archive(archive, chosen->version);
  if (!binaries) return std::unexpected(binaries.error());
  if (auto ok = install(s, *binaries); !ok) return std::unexpected(ok.error());
  say(fmt::format("kelv was updated to {}\n", chosen->version.to_string()));
  return {};
}

}  // namespace kelv::update
