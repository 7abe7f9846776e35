// .kelv/Router.cs: the incoming-handler export, one switch case per operation that reads the
// parameters, calls the export method and answers with the status code of the returned case.
#include <fmt/format.h>

#include "ast-core/debug_text.h"
#include "codegen/names.h"
#include "csharp-generator/generator.h"

namespace kelv::csgen {

namespace {

using Error = CsharpGeneratorError;
using Code = CsharpGeneratorErrorCode;

// Builds the C# source as text in three pieces that fit together in one order only: kHeadTail
// opens the class, Handle and its switch, the rendered cases fill the switch, and kTrailer
// supplies the default arm, the closing braces and the runtime helpers. For each operation the
// renderer turns parameters into statements, gathers their variable names for the call, then
// renders arms for both sides of the result. An unsupported type, location or status name ends the
// whole render with an error, so no partial router is returned. Helper names written into the
// statements, such as HeaderValue and TypeParser, must match those in kTrailer.
constexpr std::string_view kHeadTail =
    "namespace ProxyWorld.wit.exports.wasi.http.v0_2_0;\n"
    "\n"
    "public class IncomingHandlerImpl: IIncomingHandler\n"
    "{\n"
    "    public static void Handle(ITypes.IncomingRequest request, ITypes.ResponseOutparam responseOut)\n"
    "    {\n"
    "        var (path_without_query, method_string, queryParams) = GetPathAndMethod(ref request);\n"
    "\n"
    "        var content = Encoding.UTF8.GetBytes($\"Not found, path => {path_without_query} method => {method_string}\");\n"
    "        var content_type = \"text/plain\";\n"
    "        ushort response_code = 404;\n"
    "\n"
    "        switch((path_without_query, method_string))\n"
    "        {\n";

// The body is read until the stream reports its end, so that no body is cut short and none whose
// length is a multiple of the read size throws; a query key given twice keeps its last value and
// throws nothing outside ExecuteHandler; an absent header or query value reads as null.
constexpr std::string_view kTrailer = R"(            default:
                ExecuteHandler(() => {
                    // Not found
                }, ref response_code, ref content, ref content_type, ref responseOut); 
                break;
        }
    }

    private static string ParseBodyAsString(ITypes.IncomingRequest request) 
    {
        ITypes.IncomingBody body = request.Consume().AsOk;
        IStreams.InputStream stream = body.Stream().AsOk; 
        
        ulong len = 4096;
        var result = new List<byte>();

        while (true)
        {
            var read = stream.BlockingRead(len);
            if (!read.IsOk) {
                break;
            }
            result.AddRange(read.AsOk);
        }

        if (result.Count == 0) {
            return "";
        }
        return Encoding.UTF8.GetString(result.ToArray());
    }

    private static string? HeaderValue(ITypes.IncomingRequest request, string name)
    {
        var values = request.Headers().Get(name);
        if (values.Count == 0) {
            return null;
        }
        return Encoding.UTF8.GetString(values.SelectMany(b => b).ToArray());
    }

    private static void ExecuteHandler(
        Action codeBlock, 
        ref ushort response_code, 
        ref byte[] content, 
        ref string content_type,
        ref ITypes.ResponseOutparam responseOut)
    {
        try 
        {
            codeBlock();
        }
        catch(BadRequestException ex)
        {
            response_code = 400;
            content = Encoding.UTF8.GetBytes(ex.Message);
            content_type = "text/plain";
        }
        catch(Exception ex)
        {
            Console.Error.WriteLine($"Internal server error: {ex.Message}");
            response_code = 500;
            content = Encoding.UTF8.GetBytes("Internal server error");
            content_type = "text/plain";
        }
        finally {
            var headers = new List<(string, byte[])> {
                ("Content-Type", Encoding.UTF8.GetBytes(content_type)),
                ("Content-Length", Encoding.UTF8.GetBytes(content.Count().ToString()))
            };
            var responseHeaders = ITypes.Fields.FromList(new List<(string, byte[])>()).AsOk;
            try {
                responseHeaders = ITypes.Fields.FromList(headers).AsOk;
            } catch(Exception) {}

            var response = new ITypes.OutgoingResponse(responseHeaders);
            response.SetStatusCode(response_code);
            var body = response.Body().AsOk;
            ITypes.ResponseOutparam.Set(responseOut, Result<ITypes.OutgoingResponse, ITypes.ErrorCode>.Ok(response));
            using (var stream = body.Write().AsOk) {
                stream.BlockingWriteAndFlush(content);
            }
            ITypes.OutgoingBody.Finish(body, null);
        }
    }

    private static (string, string, Dictionary<string, string?>) GetPathAndMethod(ref ITypes.IncomingRequest request)
    {
        ITypes.Method method = request.Method();
        #pragma warning disable CS8602 // Possible null reference argument.
        var schema = request.Scheme().Tag switch {
            ITypes.Scheme.Tags.Http => "http://",
            ITypes.Scheme.Tags.Https => "https://",
            _ => "",
        };
        #pragma warning restore CS8602 // Possible null reference argument.
        var uri = new Uri(schema + request.Authority()+request.PathWithQuery());
        
        var path_without_query = uri.GetLeftPart(UriPartial.Path).Replace(schema + request.Authority(), "");
        var queryParams = new Dictionary<string, string?>();
        foreach (var pair in uri.Query.TrimStart('?').Split('&')) {
            var kv = pair.Split('=', 2);
            queryParams[Unescape(kv[0])] = kv.Length > 1 ? Unescape(kv[1]) : null;
        }

        var method_string = method.Tag switch
            {
                ITypes.Method.Tags.Connect => "connect",
                ITypes.Method.Tags.Delete => "delete",
                ITypes.Method.Tags.Get => "get",
                ITypes.Method.Tags.Head => "head",
                ITypes.Method.Tags.Options => "options",
                ITypes.Method.Tags.Patch => "patch",
                ITypes.Method.Tags.Post => "post",
                ITypes.Method.Tags.Put => "put",
                ITypes.Method.Tags.Trace => "trace",
                _ => ""
            };

        return (path_without_query,method_string, queryParams);
    }

    // A query key or value percent-decoded, "+" read as a blank.
    private static string Unescape(string text)
    {
        try {
            return Uri.UnescapeDataString(text.Replace('+', ' '));
        } catch (Exception) {
            throw new BadRequestException($"The query text `{text}` is not percent-encoded properly");
        }
    }

    static T? TryCatch<T>(Func<T> func) where T : class
    {
        try
        {
            return func();
        }
        catch
        {
            return null;
        }
    }
}

// Parameters from the query and the headers: a value that is there must parse, whether the
// parameter is required or not; a required one that is absent is the client's fault too.
public static class TypeParser
{
    public static T? Parse<T>(string? input, string what) where T : struct
    {
        if (input is null)
        {
            return null;
        }
        try
        {
            return (T)Convert.ChangeType(input, typeof(T), System.Globalization.CultureInfo.InvariantCulture);
        }
        catch (Exception)
        {
            throw new BadRequestException($"The {what} has a value that does not parse: `{input}`");
        }
    }

    public static T ParseRequired<T>(string? input, string what) where T : struct
    {
        return Parse<T>(input, what) ?? throw new BadRequestException($"The required {what} is missing");
    }

    public static string Required(string? input, string what)
    {
        return input ?? throw new BadRequestException($"The required {what} is missing");
    }
}
)";

// Relies on the order of the enum: a kind placed before F64 counts as simple and is then read
// through TypeParser, whose type argument must be a struct.
bool is_simple(ast::TypeKind kind) { return kind <= ast::TypeKind::F64; }  // Bool and the number kinds

// Takes its own copy, so the caller's nullable spelling stays usable for the declaration. "int?"
// becomes "int", repeated marks all go, and empty text comes back empty.
std::string strip_question_marks(std::string text) {
  while (!text.empty() && text.back() == '?') text.pop_back();
  return text;
}

// Returns one C# statement that declares a variable for the parameter, indented by `i`. The
// variable's name is appended to `arguments` only on success, so after a run over all parameters
// the list has their order and can be joined into the call. The field must carry metadata with a
// location, since both are dereferenced unchecked.
std::expected<std::string, Error> parameter_statements(const ast::Field& field, const std::string& i,
                                                       std::vector<std::string>& arguments) {
  using K = ast::TypeKind;
  // The binding name becomes the C# variable, while the lookup in the request uses the declared
  // name, escaped because it lands inside a string literal. The two may differ, so they must not
  // be swapped.
  const std::string c = binding_member_name(field.name);
  const std::string n = csharp_string_escape(field.name);
  const std::string t = to_csharp_type(field.ty, "");
  // The same type spelled through the Import alias that render_csharp_router declares at the top
  // of the generated file; the JSON reads below use this spelling.
  const std::string ti = to_csharp_type(field.ty, "Import.");
  const auto location = *field.metadata->location;
  std::string source;
  std::string what;
  switch (location) {
    case ast::FieldLocation::HEADER:
      // `source` holds a C# expression, not a value: it is pasted into the statement and runs when
      // a request arrives. `what` is the wording that TypeParser puts into its error message.
      source = fmt::format("HeaderValue(request, \"{}\")", n);
      what = fmt::format("header `{}`", n);
      break;
    case ast::FieldLocation::QUERY:
      // GetValueOrDefault gives null for a key that is not in the dictionary, where the indexer
      // would throw. The null is what lets TypeParser tell a missing parameter from a malformed
      // one.
      source = fmt::format("queryParams.GetValueOrDefault(\"{}\")", n);
      what = fmt::format("query parameter `{}`", n);
      break;
    case ast::FieldLocation::BODY:
      // Unlike the other two sources this one never gives null: ParseBodyAsString answers an empty
      // body with an empty string.
      source = "ParseBodyAsString(request)";
      what = "request body";
      break;
    case ast::FieldLocation::COOKIE:
    case ast::FieldLocation::PATH:
      // The case labels compare the whole path with a constant, so there is no placeholder from
      // which a path parameter could be taken.
      return std::unexpected(Error(Code::MissingParameterLocation,
                                   fmt::format("The parameter `{}` is in a path or a cookie, which the router cannot read",
                                               field.name)));
  }
  const K kind = field.ty.kind();
  // Points at the wrapped type of an optional parameter and is null for every other kind, so a
  // non-null `inner` means "optional" in the branches below.
  const ast::Type* inner = kind == K::Option ? &*field.ty.as<ast::Type::Option>()->ty : nullptr;
  if (inner != nullptr) {
    const K k = inner->kind();
    // Refused here, before the branches, so that an optional parameter goes on only when it wraps
    // a simple kind, a string, a named type or some kind that the final else turns away.
    if (k == K::List || k == K::Tuple || k == K::Option || k == K::Result || k == K::Future || k == K::Stream) {
      return std::unexpected(Error(Code::Unsupported, "not yet implemented"));
    }
  }
  // Gives body parameters a message that names the field and its type. The same kinds in a header
  // or a query pass this test and end in the general error of the last branch.
  if (location == ast::FieldLocation::BODY &&
      (kind == K::List || kind == K::Tuple || kind == K::Result || kind == K::Future || kind == K::Stream)) {
    return std::unexpected(Error(Code::Unsupported, "We don't support none objects as params from the body! " +
                                                        field.name + " => " + ast::debug_text(field.ty)));
  }
  std::string out;
  if (is_simple(kind)) {
    // ParseRequired throws BadRequestException for null as well as for text that does not convert,
    // and ExecuteHandler turns that into a 400. An int query parameter `page` gives `int page =
    // TypeParser.ParseRequired<int>(queryParams.GetValueOrDefault("page"), ...)`.
    out = fmt::format("{}{} {} = TypeParser.ParseRequired<{}>({}, \"{}\");\n", i, t, c, t, source, what);
  } else if (inner != nullptr && is_simple(inner->kind())) {
    // The declaration keeps the nullable type, but the type argument must be bare: Parse<T>
    // demands a struct and itself returns `T?`, so `Parse<int?>` would not compile.
    out = fmt::format("{}{} {} = TypeParser.Parse<{}>({}, \"{}\");\n", i, t, c, strip_question_marks(t), source, what);
  } else if (kind == K::String) {
    // The body text is never null, so Required would have nothing to catch there; an empty body is
    // passed on as an empty string. For a header or a query value Required turns null into a 400.
    out = location == ast::FieldLocation::BODY
              ? fmt::format("{}string {} = {};\n", i, c, source)
              : fmt::format("{}string {} = TypeParser.Required({}, \"{}\");\n", i, c, source, what);
  } else if (inner != nullptr && inner->kind() == K::String) {
    // No check is needed, as null is a valid value here. An absent header or query value arrives
    // as null, an empty body as an empty string.
    out = fmt::format("{}string? {} = {};\n", i, c, source);
  } else if (kind == K::TypeId && location == ast::FieldLocation::BODY) {
    // Reached only for a named type that is not optional. The same type in a header or a query
    // matches none of the branches and is reported as unsupported.
    out = fmt::format("{}var {} = JsonHelper.ReadBody<{}>({});\n", i, c, ti, source);
  } else if (inner != nullptr && inner->kind() == K::TypeId && location == ast::FieldLocation::BODY) {
    // An absent optional body is null; one that is there must match the document.
    out = fmt::format("{}{} {} = JsonHelper.ReadOptionalBody<{}>({});\n", i, ti, c, strip_question_marks(ti), source);
  } else if (inner != nullptr && inner->kind() == K::TypeId) {
    const std::string bare = strip_question_marks(ti);
    const std::string& member = c;  // an identifier: nothing to escape
    out = fmt::format("{}{} {} = TryCatch(() => JsonHelper.Deserialize<{}>(\"{{ \\\"{}\\\": \\\"\"+{}+\"\\\"}}\"));\n", i,
                      ti, c, bare, member, source);
  } else {
    return std::unexpected(Error(Code::Unsupported, "not yet implemented"));
  }
  // Must stay behind every error return, so that a name is listed only when its declaration is
  // returned as well.
  arguments.push_back(c);
  return out;
}

// The arms of one side's variant: the switch is on the variant's own case (`ok.Tag` or
// `err.Tag`, not the result's), and each case's payload is read by its own accessor.
std::expected<std::string, Error> arms(const CsharpGenerator& generator, const ast::Type& side, bool success,
                                       const std::string& d7) {
  // Stays empty, without an error, when the side is not a named type or the name is not registered
  // as a variant; the caller then writes a switch without arms.
  std::string out;
  const auto* id = side.as<ast::Type::TypeId>();
  if (id == nullptr) return out;
  const auto* definition = generator.registered_types().get(id->name);
  const auto* variant = definition != nullptr ? definition->as<ast::TypeDefinition::Variant>() : nullptr;
  if (variant == nullptr) return out;
  const std::string type = binding_class_name(id->name);
  for (const auto& c : variant->cases) {
    const std::string name = binding_class_name(c.name);
    // The status follows from the case's name alone, looked up in its C# class form. A name
    // without a known status stops the generation instead of falling back to some default code.
    const auto code = codegen::status_code_for_name(name);
    if (!code) return std::unexpected(Error(Code::Unsupported, "We don't support the http status code " + name));
    // Used only by cases without payload. The case's documentation wins; otherwise the text is
    // composed, so code 404, type Reply and case NotFound give `404 => Reply::NotFound`. It is
    // escaped because it ends up inside a C# string literal.
    const std::string text = csharp_string_escape(c.docs ? *c.docs : fmt::format("{} => {}::{}", *code, type, name));
    // The assignments go to the locals of Handle, which the lambda captures and ExecuteHandler
    // also holds by reference; that is how the values reach the response written in its finally
    // block.
    out += fmt::format("{}case Import.ITypes.{}.Tags.{}:\n{}    response_code = {};\n", d7, type, name, d7, *code);
    if (c.ty) {
      // Success and error payloads alike: the documented body as JSON.
      out += fmt::format("{}    content_type = \"{}\";\n", d7,
                         csharp_string_escape(codegen::json_content_type(c.media_type)));
      // `ok` and `err` are the variables that render_csharp_router declares just ahead of each
      // switch, so the names here and there must agree.
      out += fmt::format("{}    content = Encoding.UTF8.GetBytes(JsonHelper.Serialize({}.As{}));\n", d7,
                         success ? "ok" : "err", name);
    } else {
      // A case without payload answers its text as plain text, as the Rust router does.
      out += d7 + "    content_type = \"text/plain\";\n";
      out += fmt::format("{}    content = Encoding.UTF8.GetBytes(\"{}\");\n", d7, text);
    }
    // Leaves the inner switch over the variant only; the outer case gets its own break from
    // render_csharp_router.
    out += d7 + "    break;\n";
  }
  return out;
}

}  // namespace

RenderResult render_csharp_router(const CsharpRenderContext& context, const Indentation& indentation) {
  // A context without an HTTP router is no failure: the result is a success with an empty set of
  // files.
  if (!context.http_router) return GeneratedFiles{};
  const auto& generator = context.generator;
  // The case labels sit at level 3, the lambda's statements at 5 and the arms at 7; the levels
  // between are written as four literal spaces.
  const std::string d3 = indentation.at(3);
  const std::string d5 = indentation.at(5);
  const std::string d7 = indentation.at(7);
  std::string cases;
  for (const auto& interface : generator.interfaces()) {
    const std::string iface = binding_class_name(interface.name);
    for (const auto& operation : interface.operations) {
      std::string method(operation.route->method->text());
      // Shifts each letter by the distance from 'A' to 'a', so "GET" becomes "get". This holds for
      // the letters A to Z only, so the method text must consist of them. The result has to equal
      // the lower-case words that GetPathAndMethod produces, or the case never matches.
      for (char& ch : method) ch = static_cast<char>(ch - 'A' + 'a');
      std::string statements;
      std::vector<std::string> arguments;
      if (operation.parameters) {
        for (const auto& parameter : *operation.parameters) {
          auto code = parameter_statements(parameter, d5, arguments);
          if (!code) return std::unexpected(std::move(code.error()));
          statements += *code;
        }
      }
      std::string args;
      // The separator goes before every name but the first, so no trailing comma can arise;
      // without parameters `args` stays empty and the call gets empty parentheses.
      for (const auto& a : arguments) args += (args.empty() ? "" : ", ") + a;
      std::string err_arms;
      std::string ok_arms;
      // Looks at the first result only. The pointer is null when there are no results or the first
      // is not a Result, and both arm strings then stay empty.
      if (const auto* result = operation.results && !operation.results->empty()
                                   ? operation.results->front().ty.as<ast::Type::Result>()
                                   : nullptr) {
        if (result->err) {
          auto a = arms(generator, **result->err, false, d7);
          if (!a) return std::unexpected(std::move(a.error()));
          err_arms = std::move(*a);
        }
        if (result->ok) {
          auto a = arms(generator, **result->ok, true, d7);
          if (!a) return std::unexpected(std::move(a.error()));
          ok_arms = std::move(*a);
        }
      }
      // Path and method are compared as one constant pair: base path "/api", route "/users" and
      // GET give `case ("/api/users", "get")`. A route without a path answers at the base path
      // itself.
      cases += fmt::format("{}case (\"{}\", \"{}\"): \n", d3,
                           csharp_string_escape(context.base_path + operation.route->path.value_or("")), method);
      cases += d3 + "    ExecuteHandler(() => {\n";
      // The parameter statements stand inside the lambda, so a BadRequestException from them is
      // caught by ExecuteHandler and answered with 400, and the export method is then not called.
      cases += statements + "\n";
      cases += fmt::format("{}var res = {}Impl.{}({});\n", d5, iface, binding_class_name(operation.name), args);
      cases += d5 + "if (res.IsOk) {\n" + d5 + "    var ok = res.AsOk;\n" + d5 + "    switch (ok.Tag) {\n" + ok_arms + "\n" +
               d5 + "    }\n";
      cases += d5 + "} else {\n" + d5 + "    var err = res.AsErr;\n" + d5 + "    switch (err.Tag) {\n" + err_arms + "\n" +
               d5 + "    }\n" + d5 + "}\n";
      // Handle preloads these locals with the 404 answer. The default arm passes an empty lambda
      // and so sends exactly that, while an arm that runs overwrites them first.
      cases += d3 + "    }, ref response_code, ref content, ref content_type, ref responseOut);\n";
      cases += d3 + "    break;\n";
    }
  }
  // The using lines have to come first, ahead of the types they serve. `Import` is the alias that
  // the parameter types and the case tags above are spelled with.
  std::string out = fmt::format(
      "using System.Text;\nusing ProxyWorld.wit.imports.wasi.http.v0_2_0;\nusing ProxyWorld.wit.imports.wasi.io.v0_2_0;\n"
      "using {};\nusing Import = {};\n",
      export_namespace(generator), import_namespace(generator));
  // The fixed parts are appended as they are. Passed through fmt::format, their C# braces would be
  // taken for replacement fields.
  out += kHeadTail;
  out += cases;
  out += "\n";
  out += kTrailer;
  GeneratedFiles files;
  files.emplace(".kelv/Router.cs", std::move(out));
  return files;
}

}  // namespace kelv::csgen
