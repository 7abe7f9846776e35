// src/kelv/router.rs: the component's HTTP entry, one handler per operation that reads the
// parameters, calls the guest method and answers with the status code of the returned case.
#include <fmt/format.h>

#include "ast-core/debug_text.h"
#include "renders/common.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {

namespace {

struct UsedHelpers {
  bool parse_query = false;
  bool parse_header = false;
  bool http_success = false;
  bool http_success_with_data = false;
};

constexpr std::string_view kHead =
    "use std::str::FromStr;\n"
    "\n"
    "use wstd::http::body::IncomingBody;\n"
    "use wstd::http::server::{Finished, Responder};\n"
    "use wstd::http::{HeaderMap, IntoBody, Method, Request, Response, StatusCode};\n"
    "use wstd::io::empty;\n"
    "\n"
    "use super::generated::";

constexpr std::string_view kTail = R"(

async fn http_internal_server_error(responder: Responder, error_message: &str, code: Option<StatusCode>) -> Finished {
    eprintln!("Internal server error: {error_message}");
    if let Some(code) = code {
        let response = Response::builder()
            .status(code)
            .body(format!("Internal server error: {error_message}").into_body())
            .unwrap();
        responder.respond(response).await
    } else {
        let response = Response::builder()
            .status(StatusCode::INTERNAL_SERVER_ERROR)
            .body(format!("Internal server error: {error_message}").into_body())
            .unwrap();
        responder.respond(response).await
    }
}

async fn http_not_found(_request: Request<IncomingBody>, responder: Responder) -> Finished {
    let response = Response::builder()
        .status(StatusCode::NOT_FOUND)
        .body(empty())
        .unwrap();
    responder.respond(response).await
}
)";

constexpr std::string_view kHttpSuccess = R"(async fn http_success(responder: Responder, msg: &str, code: Option<StatusCode>) -> Finished {
    if let Some(code) = code {
        let response = Response::builder()
            .status(code)
            .header("Content-Type", "text/plain")
            .body(msg.into_body())
            .unwrap();
        responder.respond(response).await
    } else {
        let response = Response::builder()
            .status(StatusCode::OK)
            .header("Content-Type", "text/plain")
            .body(msg.into_body())
            .unwrap();
        responder.respond(response).await
    }  
}
)";

constexpr std::string_view kHttpSuccessWithData = R"(async fn http_success_with_data<T>(responder: Responder, data: T, code: Option<StatusCode>) -> Finished
where
    T: serde::Serialize,
{
    if let Some(code) = code {
        let response = Response::builder()
            .status(code)
            .header("Content-Type", "application/json")
            .body(serde_json::to_string(&data).unwrap().into_body())
            .unwrap();
        responder.respond(response).await
    } else {
        let response = Response::builder()
            .status(StatusCode::OK)
            .header("Content-Type", "application/json")
            .body(serde_json::to_string(&data).unwrap().into_body())
            .unwrap();
        responder.respond(response).await
    } 
}
)";

constexpr std::string_view kParseHeader = R"(fn parse_header<T>(headers: &HeaderMap, key: &str) -> Result<T, String>
where
    T: FromStr,
{
    headers
        .get(key) // Retrieve the HeaderValue by key
        .and_then(|hv| hv.to_str().ok()) // Convert HeaderValue to &str
        .and_then(|s| s.parse::<T>().ok()) // Parse the string into the desired type
        .ok_or_else(|| format!("Failed to parse header value for key: {}", key))
}
)";

constexpr std::string_view kParseQuery = R"(fn parse_query<T>(query: Option<&str>, key: &str) -> Result<T, String>
where
    T: FromStr,
{
    use std::collections::HashMap;
    if let Some(query) = query {
        // Remove the leading '?' if present
        let trimmed_query = query.trim_start_matches('?');

        // Split the query into key-value pairs
        let params: HashMap<_, _> = trimmed_query
            .split('&')
            .filter_map(|pair| {
                let mut split = pair.splitn(2, '=');
                if let (Some(k), Some(v)) = (split.next(), split.next()) {
                    Some((k, v))
                } else {
                    None
                }
            })
            .collect();

        // Try to find the key and parse its value
        if let Some(value) = params.get(key) {
            return value
                .parse::<T>()
                .map_err(|_| format!("Failed to parse value for key: {}", key));
        }
    }

    Err(format!("Key '{}' not found in query string", key))
}
)";

using Error = RustGeneratorError;
using Code = RustGeneratorErrorCode;

struct ParamTexts {
  std::string v;   // variable
  std::string k;   // key, as the document names it
  std::string t1;  // the parameter's type
  std::string t2;  // the inner type of an option, else t1
  bool optional = false;
};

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

std::string render_query_param(UsedHelpers& used, const ParamTexts& p, const std::string& ip) {
  used.parse_query = true;
  if (p.optional) {
    return fmt::format(
        "{0}let {1}: {2} = match parse_query::<{3}>(request.uri().query(), \"{4}\") {{\n"
        "{0}    Ok(res) => Some(res),\n"
        "{0}    Err(msg) => None,\n"
        "{0}}};\n",
        ip, p.v, p.t1, p.t2, p.k);
  }
  return fmt::format(
      "{0}let {1}: {2} = match parse_query(request.uri().query(), \"{3}\") {{\n"
      "{0}    Ok(res) => res,\n"
      "{0}    Err(msg) => return http_internal_server_error(responder, msg.as_str(), None).await,\n"
      "{0}}};\n",
      ip, p.v, p.t1, p.k);
}

std::string render_header_param(UsedHelpers& used, const ParamTexts& p, const std::string& ip) {
  used.parse_header = true;
  if (p.optional) {
    return fmt::format(
        "{0}let {1}: {2} = match parse_header::<{3}>(request.headers(), \"{4}\") {{\n"
        "{0}    Ok(res) => Some(res),\n"
        "{0}    Err(_msg) => None,\n"
        "{0}}};\n",
        ip, p.v, p.t1, p.t2, p.k);
  }
  return fmt::format(
      "{0}let {1}: {2} = match parse_header(request.headers(), \"{3}\") {{\n"
      "{0}    Ok(res) => res,\n"
      "{0}    Err(msg) => return http_internal_server_error(responder, msg.as_str(), None).await,\n"
      "{0}}};\n",
      ip, p.v, p.t1, p.k);
}

std::string render_body_param(const ParamTexts& p, const std::string& ip) {
  if (p.optional) {
    return fmt::format(
        "{0}let {1}: {2} = match request.body_mut().json::<{3}>().await {{\n"
        "{0}    Ok(req_body) => Some(req_body),\n"
        "{0}    Err(err) => {{\n"
        "{0}        eprintln!(\"Failed to deserialize {3} => {{err:#?}}\");\n"
        "{0}        None\n"
        "{0}    }}\n"
        "{0}}};\n",
        ip, p.v, p.t1, p.t2);
  }
  return fmt::format(
      "{0}let {1} = match request.body_mut().json::<{2}>().await {{\n"
      "{0}    Ok(req_body) => req_body,\n"
      "{0}    Err(err) => {{\n"
      "{0}        return http_internal_server_error(\n"
      "{0}            responder,\n"
      "{0}            format!(\"Failed to deserialize the request-object: {{err:#?}}\").as_str(),\n"
      "{0}            None,\n"
      "{0}        )\n"
      "{0}        .await\n"
      "{0}    }}\n"
      "{0}}};\n",
      ip, p.v, p.t1);
}

std::expected<std::string, Error> render_parameter(UsedHelpers& used, const ast::Field& parameter,
                                                   const Indentation& indentation) {
  const std::string ip = indentation.at(0);  // the indentation handed in is already raised by one
  const ParamTexts p = param_texts(parameter);
  switch (*parameter.metadata->location) {
    case ast::FieldLocation::QUERY: return render_query_param(used, p, ip);
    case ast::FieldLocation::HEADER: return render_header_param(used, p, ip);
    case ast::FieldLocation::BODY: {
      using K = ast::TypeKind;
      const K kind = parameter.ty.kind();
      if (kind == K::List || kind == K::Tuple || kind == K::Result || kind == K::Future || kind == K::Stream) {
        return std::unexpected(Error(Code::UnsupportedBodyParameter,
                                     "We don't support none objects as params from the body! " + parameter.name +
                                         " => " + ast::debug_text(parameter.ty)));
      }
      return render_body_param(p, ip);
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
                                              bool success, const std::string& ia) {
  std::string out;
  const auto* id = side.as<ast::Type::TypeId>();
  if (id == nullptr) return out;
  const auto* definition = generator.registered_types().get(id->name);
  const auto* variant = definition != nullptr ? definition->as<ast::TypeDefinition::Variant>() : nullptr;
  if (variant == nullptr) return out;
  const std::string r = binding_type_name(id->name);
  for (const auto& c : variant->cases) {
    const std::string name = binding_type_name(c.name);
    const auto code = status_code_for_name(name);
    if (!code) {
      return std::unexpected(Error(Code::FailedToParseHttpStatusCodeFromResultType,
                                   "Failed to parse http status code, from result http response type: "
                                   "We don't support the http status code " +
                                       name));
    }
    const std::string message = c.docs ? *c.docs : fmt::format("{} => {}::{}", *code, r, name);
    const std::string status = fmt::format("{}        Some(StatusCode::from_u16({}).unwrap())\n", ia, *code);
    if (success && c.ty) {
      used.http_success_with_data = true;
      out += fmt::format("{0}{1}::{2}(response) => {{\n{0}    http_success_with_data(\n{0}        responder,\n"
                         "{0}        response,\n",
                         ia, r, name);
    } else if (success) {
      used.http_success = true;
      out += fmt::format("{0}{1}::{2} => {{\n{0}    http_success(\n{0}        responder,\n{0}        \"{3}\",\n", ia,
                         r, name, rust_string_escape(message));
    } else if (c.ty) {
      out += fmt::format("{0}{1}::{2}(content) => {{\n{0}    http_internal_server_error(\n{0}        responder,\n"
                         "{0}        &serde_json::to_string(&content).unwrap(),\n",
                         ia, r, name);
    } else {
      out += fmt::format("{0}{1}::{2} => {{\n{0}    http_internal_server_error(\n{0}        responder,\n"
                         "{0}        \"{3}\",\n",
                         ia, r, name, rust_string_escape(message));
    }
    out += status;
    out += fmt::format("{0}    )\n{0}    .await\n{0}}}\n", ia);
  }
  return out;
}

std::expected<std::string, Error> render_handlers(UsedHelpers& used, const RustGenerator& generator,
                                                  const Indentation& indentation) {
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
          auto code = render_parameter(used, parameter, indentation);
          if (!code) return std::unexpected(std::move(code.error()));
          params += *code + "\n";
          if (!args.empty()) args += ", ";
          args += variable_name(parameter);
        }
      }
      std::string ok_arms;
      std::string err_arms;
      if (operation.results && !operation.results->empty()) {
        if (const auto* result = operation.results->front().ty.as<ast::Type::Result>()) {
          if (result->err) {
            auto arms = render_arms(used, generator, **result->err, false, ia);
            if (!arms) return std::unexpected(std::move(arms.error()));
            err_arms = std::move(*arms);
          }
          if (result->ok) {
            auto arms = render_arms(used, generator, **result->ok, true, ia);
            if (!arms) return std::unexpected(std::move(arms.error()));
            ok_arms = std::move(*arms);
          }
        }
      }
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
  if (!context.http_router) return GeneratedFiles{};
  const auto& generator = context.generator;
  std::string out(kHead);
  out += fmt::format("{}::kelv::{}::types::*;\n", context.bindings_module(), context.package_module());
  for (const auto& interface : generator.interfaces()) {
    out += fmt::format("use crate::{}::{};\n", module_identifier(interface), struct_name(generator, interface));
  }
  out += "\n\n";
  const std::string i1 = indentation.at(1);
  const std::string i2 = indentation.at(2);
  out += "#[wstd::http_server]\n";
  out += "async fn main(request: Request<IncomingBody>, responder: Responder) -> Finished {\n";
  out += i1 + "match (request.method(), request.uri().path()) {\n";
  for (const auto& interface : generator.interfaces()) {
    for (const auto& operation : interface.operations) {
      const auto& route = *operation.route;
      out += fmt::format("{0}(&Method::{1}, \"{2}\") => {{\n{0}    {3}(request, responder).await\n{0}}}\n", i2,
                         route.method ? route.method->text() : "GET",
                         rust_string_escape(context.base_path + route.path.value_or("")), function_name(operation));
    }
  }
  out += i2 + "(_, _) => http_not_found(request, responder).await,\n";
  out += i1 + "}\n";
  out += "}\n";
  out += "\n\n";
  UsedHelpers used;
  auto handlers = render_handlers(used, generator, indentation.raised());
  if (!handlers) return std::unexpected(std::move(handlers.error()));
  out += *handlers;
  out += kTail;
  if (used.http_success) out += kHttpSuccess;
  if (used.http_success_with_data) out += kHttpSuccessWithData;
  if (used.parse_header) out += kParseHeader;
  if (used.parse_query) out += kParseQuery;
  GeneratedFiles files;
  files.emplace("src/kelv/router.rs", std::move(out));
  return files;
}

}  // namespace kelv::rustgen
