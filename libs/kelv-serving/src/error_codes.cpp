/*
 * Turns an HTTP error reported by a component into the status and text of the response sent for
 * it. error_code_response() picks both by the error's code and fills the text from the two
 * optional details, e.text and e.number. The helpers above it print a field-size detail as a
 * nested, multi-line debug form, each level built as plain text and then indented inside the next.
 */
#include "kelv-serving/error_codes.h"

#include "support/debug_text.h"

namespace kelv::runtime {

namespace {

using C = wasm::component::HttpErrorCase;

// Puts n spaces before every line, so "a\nb" with n = 4 gives "    a\n    b". The loop runs while
// at <= size, not <, so empty text still yields one pad and text ending in a newline gets a last
// line of only spaces.
std::string indent(const std::string& text, std::size_t n) {
  std::string out;
  const std::string pad(n, ' ');
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out += pad + text.substr(at, nl - at);
    if (nl < text.size()) out += '\n';
    at = nl + 1;
  }
  return out;
}

// Inner text may span lines: indenting it as a whole keeps nested forms aligned. "9000" becomes
// "Some(", then "    9000,", then ")".
std::string some(const std::string& value) { return "Some(\n" + indent(value, 4) + ",\n)"; }

// The multi-line debug form of a field-size payload.
std::string field_size_payload(const wasm::component::HttpErrorCode& e) {
  // Empty text counts as an absent name, so a field whose name is really empty also prints None.
  // The size has a true optional: 0 prints as Some, only a missing number as None.
  const std::string name = e.text.empty() ? "None" : some(support::debug_quoted(e.text));
  const std::string size = e.number ? some(std::to_string(*e.number)) : "None";
  return "FieldSizePayload {\n" + indent("field-name: " + name, 4) + ",\n" + indent("field-size: " + size, 4) + ",\n}";
}

// A missing number prints as 0, the same as a real zero.
std::string num(const std::optional<std::uint64_t>& n) { return std::to_string(n.value_or(0)); }

}  // namespace

std::pair<unsigned, std::string> error_code_response(const wasm::component::HttpErrorCode& e) {
  switch (e.code) {
    case C::DnsTimeout: return {504, "Dns timeout"};
    case C::DnsError: return {502, "Dns error, rcode: " + e.text + ", info_code: " + num(e.number)};
    case C::DestinationNotFound: return {500, "Destination not found"};
    case C::DestinationUnavailable: return {503, "Destination unavailable"};
    case C::DestinationIpProhibited: return {502, "Destination ip prohibited"};
    case C::DestinationIpUnroutable: return {502, "Destination ip un-routable"};
    case C::ConnectionRefused: return {502, "Connection refused"};
    case C::ConnectionTerminated: return {502, "Connection terminated"};
    case C::ConnectionTimeout: return {504, "Connection timeout"};
    case C::ConnectionReadTimeout: return {504, "Connection read timeout"};
    case C::ConnectionWriteTimeout: return {504, "Connection write timeout"};
    case C::ConnectionLimitReached: return {503, "Connection limit reached"};
    case C::TlsProtocolError: return {502, "Tls protocol error"};
    case C::TlsCertificateError: return {502, "Tls certificate error"};
    case C::TlsAlertReceived: return {502, "Tls alert received, id: " + num(e.number) + ", message: " + e.text + " "};
    case C::HttpRequestDenied: return {403, "Http request denied"};
    case C::HttpRequestLengthRequired: return {411, "Http request length required"};
    case C::HttpRequestBodySize: return {413, "Http request body size is to large: " + num(e.number)};
    case C::HttpRequestMethodInvalid: return {405, "Http request method invalid"};
    case C::HttpRequestUriInvalid: return {406, "Http request uri invalid"};
    case C::HttpRequestUriTooLong: return {414, "Http request uri to long"};
    case C::HttpRequestHeaderSectionSize: return {413, "Http request header section size: " + num(e.number)};
    case C::HttpRequestHeaderSize: {
      // Only this case has an outer option: with neither name nor number the text ends in None,
      // otherwise the payload is wrapped in Some, which puts a size of 9000 at 12 spaces. The
      // trailer and response cases print the payload bare, with None for both fields when nothing
      // is known.
      const bool none = e.text.empty() && !e.number;
      return {413, "Http request header size, field: " + (none ? std::string("None") : some(field_size_payload(e)))};
    }
    case C::HttpRequestTrailerSectionSize: return {413, "Http request trailer section size: " + num(e.number)};
    case C::HttpRequestTrailerSize: return {413, "Http request trailer size, field: " + field_size_payload(e)};
    case C::HttpResponseIncomplete: return {502, "Http response incomplete"};
    case C::HttpResponseHeaderSectionSize: return {502, "Http response header section size: " + num(e.number)};
    case C::HttpResponseHeaderSize: return {502, "Http response header size, field: " + field_size_payload(e)};
    case C::HttpResponseBodySize: return {502, "Http response body size: " + num(e.number)};
    case C::HttpResponseTrailerSectionSize: return {502, "Http response trailer section size: " + num(e.number)};
    case C::HttpResponseTrailerSize: return {502, "Http response trailer size, field: " + field_size_payload(e)};
    case C::HttpResponseTransferCoding: return {502, "Http response transfer coding: " + e.text};
    case C::HttpResponseContentCoding: return {502, "Http response content coding: " + e.text};
    case C::HttpResponseTimeout: return {504, "Http response timeout"};
    case C::HttpUpgradeFailed: return {502, "Http upgrade failed"};
    case C::HttpProtocolError: return {502, "Http protocol error"};
    case C::LoopDetected: return {502, "Proxy loop detected"};
    case C::ConfigurationError: return {500, "Proxy configuration error"};
    case C::InternalError: return {500, e.text};
  }
  // Reached for a code that no case lists, and answered like InternalError. Without a default
  // label, a compiler that checks switches can point out an enumerator left unhandled.
  return {500, e.text};
}

}  // namespace kelv::runtime
