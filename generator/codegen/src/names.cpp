/*
 * Implements the text functions that turn names into generated identifiers, status codes, content
 * types and TOML text, plus the clash check for one scope. Type names pass through the WIT
 * identifier first and are then put in camel case, while `to_pascal_case` works on its input
 * directly and keeps inner capitals. The functions keep no state between calls; only a `NameScope`
 * remembers the names it has been given.
 */
#include "codegen/names.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "support/ascii.h"
#include "wit-gen/generator.h"

namespace kelv::codegen {

namespace {

// Plain ASCII ranges, so the result does not depend on the process locale and bytes of multi-byte
// characters count as neither case.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::string to_pascal_case(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // `start` may equal the size after a trailing dash, which gives one last empty piece that is
  // skipped. After a piece that reaches the end, `start` is size + 1 and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find('-', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
      // The length is in UTF-16 units: 2 for a character outside the basic plane, so its surrogate
      // pair is not cut in half.
      const int32_t first_length = U16_LENGTH(unicode.char32At(0));
      icu::UnicodeString first(unicode, 0, first_length);
      first.toUpper(icu::Locale::getRoot());
      std::string head;
      first.toUTF8String(head);
      out += head;
      // `toUTF8String` appends, so the untouched remainder lands right behind the head already in
      // `out`.
      icu::UnicodeString(unicode, first_length).toUTF8String(out);
    }
    start = end + 1;
  }
  return out;
}

std::string wit_name(std::string_view name) {
  return wit::wit_identifier(name);
}

std::string binding_camel_name(std::string_view wit_identifier) {
  std::string out;
  bool word_start = true;
  // Unlike `to_pascal_case`, capitals inside a word are lowered: "get-URL" becomes "GetUrl". A
  // digit also uses up the word start, so "a-2b" gives "A2b".
  for (char c : wit_identifier) {
    if (c == '-') {
      word_start = true;
      continue;
    }
    if (word_start && is_lower(c))
      c = static_cast<char>(c - 'a' + 'A');
    else if (!word_start && is_upper(c))
      c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
    word_start = false;
  }
  return out;
}

std::string binding_type_name(std::string_view name) {
  // The order matters because the camel step sees word breaks only at dashes. Given "petStore"
  // directly it would return "Petstore".
  return binding_camel_name(wit_name(name));
}

std::string json_content_type(const std::optional<std::string>& media_type) {
  if (!media_type) return "application/json";
  // Without a ";" `find` returns `npos` and the whole text is kept.
  std::string essence = media_type->substr(0, media_type->find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.pop_back();
  // Only this working copy is lowered and stripped of parameters. The caller gets the original
  // spelling back when it counts as JSON.
  essence = support::ascii::lower(essence);
  const bool json =
      essence == "application/json" || (essence.ends_with("+json") && essence.find('/') != std::string::npos);
  // A media type goes into a header value: one with a control character is not used.
  for (const char c : *media_type) {
    // The cast keeps bytes from 0x80 up from turning negative where `char` is signed, which would
    // make them look like control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "application/json";
  }
  return json ? *media_type : "application/json";
}

std::optional<std::uint16_t> status_code_for_name(std::string_view case_name) {
  // The size has to equal the number of rows. A larger one would add blank pairs, and an empty
  // case name would then match code 0.
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 64> kCodes = {{
      {"Continue", 100},
      {"SwitchingProtocols", 101},
      {"Processing", 102},
      {"Ok", 200},
      {"Created", 201},
      {"Accepted", 202},
      {"NonAuthoritativeInformation", 203},
      {"NoContent", 204},
      {"ResetContent", 205},
      {"PartialContent", 206},
      {"MultiStatus", 207},
      {"AlreadyReported", 208},
      {"IMUsed", 226},
      {"MultipleChoices", 300},
      {"MovedPermanently", 301},
      {"Found", 302},
      {"SeeOther", 303},
      {"NotModified", 304},
      {"UseProxy", 305},
      {"TemporaryRedirect", 307},
      {"PermanentRedirect", 308},
      {"BadRequest", 400},
      {"Unauthorized", 401},
      {"PaymentRequired", 402},
      {"Forbidden", 403},
      {"NotFound", 404},
      {"MethodNotAllowed", 405},
      {"NotAcceptable", 406},
      {"ProxyAuthenticationRequired", 407},
      {"RequestTimeout", 408},
      {"Conflict", 409},
      {"Gone", 410},
      {"LengthRequired", 411},
      {"PreconditionFailed", 412},
      {"PayloadTooLarge", 413},
      {"URITooLong", 414},
      {"UnsupportedMediaType", 415},
      {"RangeNotSatisfiable", 416},
      {"ExpectationFailed", 417},
      {"ImATeapot", 418},
      {"MisdirectedRequest", 421},
      {"UnprocessableEntity", 422},
      {"Locked", 423},
      {"FailedDependency", 424},
      {"TooEarly", 425},
      {"UpgradeRequired", 426},
      {"PreconditionRequired", 428},
      {"TooManyRequests", 429},
      {"RequestHeaderFieldsTooLarge", 431},
      {"UnavailableForLegalReasons", 451},
      {"InternalServerError", 500},
      {"NotImplemented", 501},
      {"BadGateway", 502},
      {"ServiceUnavailable", 503},
      {"GatewayTimeout", 504},
      {"HTTPVersionNotSupported", 505},
      {"VariantAlsoNegotiates", 506},
      {"InsufficientStorage", 507},
      {"LoopDetected", 508},
      {"NotExtended", 510},
      {"NetworkAuthenticationRequired", 511},
      // The names the reader's case names give for 226, 414 and 505 once in the bindings' case.
      {"ImUsed", 226},
      {"UriTooLong", 414},
      {"HttpVersionNotSupported", 505},
  }};
  // The comparison is exact and case-sensitive, which is why some codes are listed under two
  // spellings.
  for (const auto& [name, code] : kCodes) {
    if (name == case_name) return code;
  }
  return std::nullopt;
}

std::string toml_string_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{:04X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> NameScope::add(const std::string& name, const std::string& source) {
  // `emplace` leaves an existing entry alone, so the first owner of a name stays on record. The
  // source is stored with its backquotes because `reserve` stores a plain phrase, and the message
  // prints either one as it is.
  auto [it, inserted] = seen_.emplace(name, "`" + source + "`");
  if (inserted) return std::nullopt;
  // If "pet-ok" and then "petOk" are added as `PetOk`, the second call reports that `pet-ok` and
  // `petOk` both become `PetOk`. Adding the same source twice is reported too.
  return fmt::format("{} and `{}` both become `{}` in {}", it->second, source, name, what_);
}

}  // namespace kelv::codegen
