// `AppId`: the identifier of one deployed build of one application in one region. One immutable,
// shared text of ten parts joined by ":":
//
//   organisation : project : name : version : region : pipeline : deployment number : file hash
//     : target triple : target WASI version
//
// The text is an exchanged format (record ids, telemetry attributes, KELV_APP_VERSION), so it is
// stable. Every part is cleaned: characters outside ASCII letters, digits, "_", "." and "-" become
// "_" (the version drops them instead), and a part made only of dots becomes underscores, so no
// part can be "." or ".." when it is later used as a path segment or an object key.
// `from_text` accepts every text that `AppId` prints (a version cleaned from "1.0.0+build.5" to
// "1.0.0build.5" included).
//
// Thread safety: immutable; copies share the text. Where each part lies is found once, when the
// identifier is made, so reading a part costs nothing on the paths that read them per request.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelv-runtime-conf/error.h"

namespace kelv::runtime_conf {

using SharedText = std::shared_ptr<const std::string>;

class AppId {
 public:
  // `AppId::new`: checks the version, cleans every part, deployment number 0, last two parts empty.
  static std::expected<AppId, RuntimeConfError> create(std::string_view region, std::string_view organization_id,
                                                       std::string_view project_id, std::string_view name,
                                                       std::string_view pipeline_id, std::string_view version,
                                                       std::string_view file_hash);
  // Parses the text form back (missing parts empty, a deployment number that does not read
  // becomes 0, parts after the tenth ignored) and cleans it again.
  static std::expected<AppId, RuntimeConfError> from_text(std::string_view text);
  // The identifier of records that belong to no application: ":::0.0.1:::0:file_hash::".
  static AppId placeholder();
  // An identifier text taken over as it is (read back from storage); accessors may then fail.
  static AppId unchecked(std::string text);

  const std::string& text() const noexcept { return *text_; }
  const SharedText& shared_text() const noexcept { return text_; }

  std::string_view organization_id() const noexcept { return part(0); }
  std::string_view project_id() const noexcept { return part(1); }
  std::string_view name() const noexcept { return part(2); }
  std::string_view version() const noexcept { return part(3); }
  std::string_view region() const noexcept { return part(4); }
  std::string_view pipeline_id() const noexcept { return part(5); }
  std::string_view file_hash() const noexcept { return part(7); }
  std::string_view target_triple() const noexcept { return part(8); }
  std::string_view target_wasi_version() const noexcept { return part(9); }
  std::expected<std::int64_t, RuntimeConfError> deployment_number() const;

  SharedText route_key() const;                                   // org:project:name
  std::string application_key() const;                            // org:project:name
  std::string release_key() const;                                // org:project:name:version
  std::expected<std::string, RuntimeConfError> deployment_key() const;  // ...:version:region:target triple:number
  std::string deployment_prefix() const;                          // ...:version:region:target triple:

  // Copies with one part replaced; the argument is cleaned like every other part.
  std::expected<AppId, RuntimeConfError> with_region(std::string_view region) const;
  std::expected<AppId, RuntimeConfError> with_deployment_number(std::int64_t number) const;
  std::expected<AppId, RuntimeConfError> with_target_triple(std::optional<std::string_view> triple) const;
  std::expected<AppId, RuntimeConfError> with_target_wasi_version(std::string_view version) const;

  friend bool operator==(const AppId& a, const AppId& b) { return a.text() == b.text(); }

 private:
  // The text, where each of its ten parts begins and ends and the deployment number it reads
  // as, in one shared block.
  struct Layout {
    std::string text;
    std::array<std::pair<std::size_t, std::size_t>, 10> parts{};
    std::optional<std::int64_t> deployment;
    explicit Layout(std::string t);
  };
  explicit AppId(std::string text);
  std::string_view part(std::size_t index) const noexcept {
    const auto& [start, end] = layout_->parts[index];
    return std::string_view(*text_).substr(start, end - start);
  }
  std::expected<AppId, RuntimeConfError> with_part(std::size_t index, std::string value) const;

  SharedText text_;        // points into the block `layout_` lies in, and keeps it alive
  const Layout* layout_;
};

// A part cleaned as above (`version` = true drops disallowed characters instead of replacing).
std::string clean_app_id_part(std::string_view part, bool version = false);

}  // namespace kelv::runtime_conf
