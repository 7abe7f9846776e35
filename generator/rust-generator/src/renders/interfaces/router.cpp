// src/kelv/router.rs: the component's HTTP entry, one handler per operation that reads the
// parameters, calls the guest method and answers with the status code of the returned case.
#include <fmt/format.h>

#include "ast-core/debug_text.h"
#include "renders/common.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {

namespace {

// Which optional Rust helpers the handlers call. The flags are set while handlers are rendered and
// read afterwards by render_router, so the crate does not carry functions that nothing calls.
struct UsedHelpers {
  bool query_value = false;
  bool header_value = false;
  bool has_body = false;
  bool respond_json = false;
};

// The last line is deliberately left open: render_router appends the bindings' module path and the
// glob over its types.
constexpr std::string_view kHead =
    "use std::str::FromStr;\n"
    "\n"
    "use wstd::http::body::IncomingBody;\n"
    "use wstd::http::server::{Finished, Responder};\n"
    "use wstd::http::{HeaderMap, IntoBody, Method, Request, Response, StatusCode};\n"
    "use wstd::io::empty;\n"
    "\n"
    "use super::wire;\n"
    "use super::generated::";

// Every answer but the 404 goes through `respond`: the status the document gives, its content
// type, and a body. A request the router cannot read is the client's fault (400), told in text.
constexpr std::string_view kTail = R"(

async fn respond(responder: Responder, status: u16, content_type: &str, body: String) -> Finished {
    let status = StatusCode::from_u16(status).unwrap_or(StatusCode::INTERNAL_SERVER_ERROR);
    let response = Response::builder()
        .status(status)
        .header("Content-Type", content_type)
        .body(body.into_body())
        .unwrap();
    responder.respond(response).await
}

async fn bad_request(responder: Responder, message: String) -> Finished {
    respond(responder, 400, "text/plain", message).await
}

async fn http_not_found(_request: Request<IncomingBody>, responder: Responder) -> Finished {
    let response = Response::builder()
        .status(StatusCode::NOT_FOUND)
        .body(empty())
        .unwrap();
    responder.respond(response).await
}
)";

// Appended as it stands and not passed through fmt::format, so its braces are single, unlike those
// in the templates below. Serialisation finishes before anything is sent, so a failure can still
// be answered with status 500.
constexpr std::string_view kRespondJson = R"(
async fn respond_json<T: serde::Serialize>(responder: Responder, status: u16, content_type: &str, data: &T) -> Finished {
    match serde_json::to_string(data) {
        Ok(text) => respond(responder, status, content_type, text).await,
        Err(error) => {
            let message = format!("The response could not be written as JSON: {error:?}");
            respond(responder, 500, "text/plain", message).await
        }
    }
}
)";

// Absent is not an error here: the caller knows whether the parameter is required.
constexpr std::string_view kHeaderValue = R"(
fn header_value<T: FromStr>(headers: &HeaderMap, key: &str) -> Result<Option<T>, String> {
    let value = match headers.get(key) {
        Some(value) => value,
        None => return Ok(None),
    };
    let text = value
        .to_str()
        .map_err(|_| format!("The header `{key}` is not visible ASCII text"))?;
    text.trim()
        .parse::<T>()
        .map(Some)
        .map_err(|_| format!("The header `{key}` has a value that does not parse: `{text}`"))
}
)";

// Keys and values of the query are percent-decoded ("+" is a blank) before they are compared and
// parsed; the first pair with the key counts.
constexpr std::string_view kQueryValue = R"(
fn percent_decode(text: &str) -> Option<String> {
    fn hex(byte: u8) -> Option<u8> {
        (byte as char).to_digit(16).map(|digit| digit as u8)
    }
    let bytes = text.as_bytes();
    let mut out = Vec::with_capacity(bytes.len());
    let mut i = 0;
    while i < bytes.len() {
        match bytes[i] {
            b'+' => out.push(b' '),
            b'%' => {
                let high = hex(*bytes.get(i + 1)?)?;
                let low = hex(*bytes.get(i + 2)?)?;
                out.push(high * 16 + low);
                i += 2;
            }
            byte => out.push(byte),
        }
        i += 1;
    }
    String::from_utf8(out).ok()
}

fn query_value<T: FromStr>(query: Option<&str>, key: &str) -> Result<Option<T>, String> {
    for pair in query.unwrap_or("").split('&') {
        let (name, value) = pair.split_once('=').unwrap_or((pair, ""));
        if percent_decode(name).as_deref() != Some(key) {
            continue;
        }
        let value = match percent_decode(value) {
            Some(value) => value,
            None => return Err(format!("The query parameter `{key}` is not percent-encoded properly")),
        };
        return value
            .parse::<T>()
            .map(Some)
            .map_err(|_| format!("The query parameter `{key}` has a value that does not parse: `{value}`"));
    }
    Ok(None)
}
)";

// Whether the request carries a body at all: an optional body that is absent is not read, one
// that is there must match the document.
constexpr std::string_view kHasBody = R"(
fn has_body(headers: &HeaderMap) -> bool {
    if headers.get("transfer-encoding").is_some() {
        return true;
    }
    match headers.get("content-length").map(|value| value.to_str()) {
        Some(Ok(length)) => length.trim() != "0",
        Some(Err(_)) => true,
        None => false,
    }
}
)";

using Error = RustGeneratorError;
using Code = RustGeneratorErrorCode;

// The pieces of Rust text a parameter contributes to its handler. `k` is already escaped for use
// inside a string literal and must not be escaped again.
struct ParamTexts {
  std::string v;   // variable
  std::string k;   // key, as the document names it
  std::string t1;  // the parameter's type
  std::string t2;  // the inner type of an option, else t1
  bool optional = false;
};

// Splits an optional type from its inner one, because the reading helpers are generic over the
// inner type and add the Option themselves. An optional u32 gives t1 `Option<u32>` and t2 `u32`; a
// required u32 gives `u32` for both.
ParamTexts param_texts(const ast::Field& parameter) {
  ParamTexts p{variable_name(parameter), rust_string_escape(parameter.name), to_rust_type(parameter.ty), {}, false};
  if (const auto* option = parameter.ty.as<ast::Type::Option>()) {
    p.optional = true;
    p.t2 = to_rust_type(*option->ty);
  } else {
    p.t2 = p.t1;
  }
  return p;
}

// A query or header parameter: a value that does not parse answers 400 whether the parameter is
// required or not; a required one that is absent answers 400 naming it.
std::string render_simple_param(const ParamTexts& p, const std::string& ip, std::string_view helper,
                                std::string_view source, std::string_view what) {
  // The helper returns Result<Option<T>, String>, and the match takes it apart. With variable
  // `limit`, an optional u32 and the query helper, the line reads `let limit: Option<u32> = match
  // query_value::<u32>(request.uri().query(), "limit") {`.
  std::string out = fmt::format("{0}let {1}: {2} = match {3}::<{4}>({5}, \"{6}\") {{\n", ip, p.v, p.t1, helper, p.t2,
                                source, p.k);
  // An optional parameter takes the helper's Option unchanged, so absence reaches the guest as
  // None.
  if (p.optional) {
    out += fmt::format("{0}    Ok(value) => value,\n", ip);
  } else {
    // The message is a plain literal turned into a String, not a format! call, so braces in a
    // parameter's name stay ordinary characters in the generated code.
    out += fmt::format(
        "{0}    Ok(Some(value)) => value,\n"
        "{0}    Ok(None) => return bad_request(responder, \"The required {1} `{2}` is missing\".to_owned()).await,\n",
        ip, what, p.k);
  }
  out += fmt::format("{0}    Err(message) => return bad_request(responder, message).await,\n{0}}};\n", ip);
  return out;
}

std::string render_body_param(const RustGenerator& generator, const ast::Field& parameter, const ParamTexts& p,
                              const std::string& ip) {
  // The option is taken off before the type is read as JSON, because absence is decided by
  // has_body and not by the JSON text. The dereference holds because param_texts sets `optional`
  // only for an option type.
  const ast::Type& inner = p.optional ? *parameter.ty.as<ast::Type::Option>()->ty : parameter.ty;
  // JSON is read into the wire form, which carries the document's member names, and then converted
  // to the bindings' form that the guest method expects. For a record "Pet" that means reading
  // `wire::Pet` and passing on `Pet::from(value)`; a type without records is passed on as `value`.
  const std::string wire = wire_type(generator, inner, "wire::");
  const std::string value = convert_expression(generator, inner, "value", "");
  std::string read = fmt::format(
      "match request.body_mut().json::<{0}>().await {{\n"
      "{1}    Ok(value) => {2},\n"
      "{1}    Err(error) => {{\n"
      "{1}        let message = format!(\"The request body does not match the document: {{error:?}}\");\n"
      "{1}        return bad_request(responder, message).await;\n"
      "{1}    }}\n"
      "{1}}}",
      wire, p.optional ? ip + "    " : ip, p.optional ? "Some(" + value + ")" : value);
  // A required body is read without asking has_body, so an empty one fails to parse and is
  // answered with 400 like any other mismatch.
  if (!p.optional) return fmt::format("{0}let {1}: {2} = {3};\n", ip, p.v, p.t1, read);
  return fmt::format("{0}let {1}: {2} = if has_body(request.headers()) {{\n{0}    {3}\n{0}}} else {{\n{0}    None\n{0}}};\n",
                     ip, p.v, p.t1, read);
}

// Renders the `let` that reads one parameter and records the helper it calls. Precondition:
// metadata and location are present, which check_names ensures whenever a router is generated.
std::expected<std::string, Error> render_parameter(UsedHelpers& used, const RustGenerator& generator,
                                                   const ast::Field& parameter, const Indentation& indentation) {
  const std::string ip = indentation.at(0);  // the indentation handed in is already raised by one
  const ParamTexts p = param_texts(parameter);
  switch (*parameter.metadata->location) {
    case ast::FieldLocation::QUERY:
      used.query_value = true;
      return render_simple_param(p, ip, "query_value", "request.uri().query()", "query parameter");
    case ast::FieldLocation::HEADER:
      used.header_value = true;
      return render_simple_param(p, ip, "header_value", "request.headers()", "header");
    case ast::FieldLocation::BODY: {
      using K = ast::TypeKind;
      const K kind = parameter.ty.kind();
      // Refused by the parameter's own kind before any text is made; the message shows the type so
      // that the document can be corrected.
      if (kind == K::List || kind == K::Tuple || kind == K::Result || kind == K::Future || kind == K::Stream) {
        return std::unexpected(Error(Code::UnsupportedBodyParameter,
                                     "We don't support none objects as params from the body! " + parameter.name +
                                         " => " + ast::debug_text(parameter.ty)));
      }
      // Only an optional body asks whether one was sent, so a required body alone does not bring
      // the helper into the file.
      if (p.optional) used.has_body = true;
      return render_body_param(generator, parameter, p, ip);
    }
    case ast::FieldLocation::COOKIE:
    case ast::FieldLocation::PATH: break;
  }
  // The reader makes neither; the router has no way to read them.
  return std::unexpected(Error(Code::MissingParameterLocation,
                               fmt::format("The parameter `{}` is in a path or a cookie, which the router cannot read",
                                           parameter.name)));
}

// The arms of one result variant.
std::expected<std::string, Error> render_arms(UsedHelpers& used, const RustGenerator& generator, const ast::Type& side,
                                              const std::string& ia) {
  // A side that is not a registered variant gives empty text and no error; the only failure here
  // is a case name without a status code.
  std::string out;
  const auto* id = side.as<ast::Type::TypeId>();
  if (id == nullptr) return out;
  const auto* definition = generator.registered_types().get(id->name);
  const auto* variant = definition != nullptr ? definition->as<ast::TypeDefinition::Variant>() : nullptr;
  if (variant == nullptr) return out;
  const std::string r = binding_type_name(id->name);
  for (const auto& c : variant->cases) {
    const std::string name = binding_type_name(c.name);
    // The lookup uses the name in the bindings' spelling, the same text that is written into the
    // arm. One unknown name stops the whole generation, since the handler would have no status to
    // send.
    const auto code = status_code_for_name(name);
    if (!code) {
      return std::unexpected(Error(Code::FailedToParseHttpStatusCodeFromResultType,
                                   "Failed to parse http status code, from result http response type: "
                                   "We don't support the http status code " +
                                       name));
    }
    // Used only by a case without payload. Without docs, code 404 on case `NotFound` of `PetError`
    // gives "404 => PetError::NotFound".
    const std::string message = c.docs ? *c.docs : fmt::format("{} => {}::{}", *code, r, name);
    // Success and error cases answer alike: the documented status with the case's payload as
    // JSON, or with the response's description as text when the case carries none.
    if (c.ty) {
      used.respond_json = true;
      // The reverse of reading a body: from the bindings' form to the wire form, so that the JSON
      // carries the document's member names.
      const std::string wire = convert_expression(generator, *c.ty, "payload", "wire::");
      // An unchanged expression means the payload holds no record, and the line is left out
      // instead of writing `let payload = payload;`. Otherwise the converted value shadows the
      // original, so the arm's text below is the same in both cases.
      const std::string let = wire == "payload" ? "" : fmt::format("{}    let payload = {};\n", ia, wire);
      out += fmt::format("{0}{1}::{2}(payload) => {{\n{3}{0}    respond_json(responder, {4}, \"{5}\", &payload).await\n"
                         "{0}}}\n",
                         ia, r, name, let, *code, rust_string_escape(json_content_type(c.media_type)));
    } else {
      out += fmt::format("{0}{1}::{2} => {{\n{0}    respond(responder, {3}, \"text/plain\", \"{4}\".to_owned()).await\n"
                         "{0}}}\n",
                         ia, r, name, *code, rust_string_escape(message));
    }
  }
  return out;
}

std::expected<std::string, Error> render_handlers(UsedHelpers& used, const RustGenerator& generator,
                                                  const Indentation& indentation) {
  // Three levels in total, 12 spaces at a width of 4: function body, outer match and inner match.
  const std::string ia = indentation.at(2);  // raised by one already: level + 3
  std::string out;
  for (const auto& interface : generator.interfaces()) {
    const std::string s = struct_name(generator, interface);
    for (const auto& operation : interface.operations) {
      const std::string f = function_name(operation);
      std::string params;
      std::string args;
      if (operation.parameters) {
        for (const auto& parameter : *operation.parameters) {
          auto code = render_parameter(used, generator, parameter, indentation);
          // The first parameter that cannot be read ends the whole router, not just this handler.
          if (!code) return std::unexpected(std::move(code.error()));
          params += *code + "\n";
          if (!args.empty()) args += ", ";
          // The argument is the variable declared by the text just added. Arguments keep the
          // document's order, the same order in which the guest stub declares its parameters.
          args += variable_name(parameter);
        }
      }
      std::string ok_arms;
      std::string err_arms;
      if (operation.results && !operation.results->empty()) {
        // Only the first result is looked at, and only a result type yields arms; otherwise both
        // arm texts stay empty.
        if (const auto* result = operation.results->front().ty.as<ast::Type::Result>()) {
          if (result->err) {
            // Error arms are rendered first although they are written last. This decides only
            // which message appears when both sides hold an unknown status name.
            auto arms = render_arms(used, generator, **result->err, ia);
            if (!arms) return std::unexpected(std::move(arms.error()));
            err_arms = std::move(*arms);
          }
          if (result->ok) {
            auto arms = render_arms(used, generator, **result->ok, ia);
            if (!arms) return std::unexpected(std::move(arms.error()));
            ok_arms = std::move(*arms);
          }
        }
      }
      // Parameters are read before the guest is called, so a bad request returns early and never
      // reaches the developer's code. `request` is mutable because reading a body borrows it
      // mutably. Handler and guest method share a name but do not collide, since the method is
      // called through its struct: operation "getPet" of interface "pet" becomes `get_pet`, which
      // calls `Pet::get_pet(...)`.
      out += fmt::format(
          "async fn {0}(\n"
          "    mut request: Request<IncomingBody>,\n"
          "    responder: Responder, \n"
          ") -> Finished {{\n"
          "{1}"
          "\n"
          "    let result = {2}::{0}({3}).await;\n"
          "\n"
          "    match result {{\n"
          "        Ok(func_response) => match func_response {{\n"
          "{4}"
          "\n"
          "        }},\n"
          "        Err(func_err) => match func_err {{\n"
          "{5}"
          "\n"
          "        }}\n"
          "    }}\n"
          "}}\n",
          f, params, s, args, ok_arms, err_arms);
    }
  }
  return out;
}

}  // namespace

RenderResult render_router(const RustRenderContext& context, const Indentation& indentation) {
  // Success with no file, not an error. It must come before the rendering below, because
  // check_names does not insist on parameter locations when the router is off.
  if (!context.http_router) return GeneratedFiles{};
  const auto& generator = context.generator;
  std::string out(kHead);
  // Completes the open `use` line at the end of kHead.
  out += fmt::format("{}::kelv::{}::types::*;\n", context.bindings_module(), context.package_module());
  for (const auto& interface : generator.interfaces()) {
    // The struct is imported by name beside the glob of the bindings' types, where an explicit
    // import takes precedence; struct_name therefore avoids the names of types.
    out += fmt::format("use crate::{}::{};\n", module_identifier(interface), struct_name(generator, interface));
  }
  out += "\n\n";
  const std::string i1 = indentation.at(1);
  const std::string i2 = indentation.at(2);
  out += "#[wstd::http_server]\n";
  out += "async fn main(request: Request<IncomingBody>, responder: Responder) -> Finished {\n";
  // Method and path are compared as a pair and the path as a whole. The query string is not part
  // of `path()`, so it does not disturb the match and is left to the handlers.
  out += i1 + "match (request.method(), request.uri().path()) {\n";
  for (const auto& interface : generator.interfaces()) {
    for (const auto& operation : interface.operations) {
      const auto& route = *operation.route;
      // The pattern is the base path directly followed by the route's path: "/v1" and "/pets"
      // match a request for "/v1/pets". The joined text is escaped because it stands in a Rust
      // string literal.
      out += fmt::format("{0}(&Method::{1}, \"{2}\") => {{\n{0}    {3}(request, responder).await\n{0}}}\n", i2,
                         route.method ? route.method->text() : "GET",
                         rust_string_escape(context.base_path + route.path.value_or("")), function_name(operation));
    }
  }
  // Must stay the last arm: Rust takes the first one that matches, and this one matches
  // everything.
  out += i2 + "(_, _) => http_not_found(request, responder).await,\n";
  out += i1 + "}\n";
  out += "}\n";
  out += "\n\n";
  UsedHelpers used;
  // Has to run before the helpers are appended, since it fills `used`. The raised indentation
  // accounts for the extra level inside a handler's body.
  auto handlers = render_handlers(used, generator, indentation.raised());
  if (!handlers) return std::unexpected(std::move(handlers.error()));
  out += *handlers;
  // The shared responders are always written, because `main` needs http_not_found even when there
  // is no operation. Rust does not care about the order of functions in a module, so they may
  // follow their callers.
  out += kTail;
  if (used.respond_json) out += kRespondJson;
  if (used.header_value) out += kHeaderValue;
  // Brings percent_decode along, which query_value calls and which has no flag of its own.
  if (used.query_value) out += kQueryValue;
  if (used.has_body) out += kHasBody;
  GeneratedFiles files;
  files.emplace("src/kelv/router.rs", std::move(out));
  return files;
}

}  // namespace kelv::rustgen
