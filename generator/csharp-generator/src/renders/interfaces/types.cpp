// Per interface the two halves of its partial class: `.kelv/<P>.cs`, the synchronous export
// methods the router calls, and `<P>.cs`, the asynchronous methods the developer implements.
#include <fmt/format.h>

#include "codegen/names.h"
#include "csharp-generator/generator.h"

namespace kelv::csgen {

namespace {

// Renders each operation as a pair of C# methods that must agree with each other: a synchronous
// one that starts a task and polls the event loop, and the asynchronous one it awaits, named with
// the suffix Async. Both take their signature from the same helpers, which keeps parameter order,
// names and result type in step. The two file renderers wrap these methods in halves of one
// partial class, which C# joins because namespace and class name are the same in both.
std::string render_parameter_list(const ast::Operation& operation) {
  std::string out;
  if (!operation.parameters) return out;
  for (const auto& parameter : *operation.parameters) {
    if (!out.empty()) out += ", ";
    out += to_csharp_type(parameter.ty, "") + " " + binding_member_name(parameter.name);
  }
  return out;
}

// Lists the same names in the same order as render_parameter_list, without the types, so the
// synchronous method can hand its parameters straight on.
std::string argument_list(const ast::Operation& operation) {
  std::string out;
  if (!operation.parameters) return out;
  for (const auto& parameter : *operation.parameters) {
    if (!out.empty()) out += ", ";
    out += binding_member_name(parameter.name);
  }
  return out;
}

// "void" doubles as the marker for "no result": the task type, the export method and the
// implementation stub all compare against this exact text.
std::string render_result_type(const ast::Operation& operation) {
  if (!operation.results || operation.results->empty()) return "void";
  std::string out;
  for (const auto& result : *operation.results) out += to_csharp_type(result.ty, "");
  return out;
}

// C# has no `Task<void>`, so an operation without a result gets the plain Task; a result type
// `Foo` gives `Task<Foo>`.
std::string render_task_type(const ast::Operation& operation) {
  const std::string result = render_result_type(operation);
  return result == "void" || result.empty() ? "Task" : "Task<" + result + ">";
}

// An error value of the operation's result type to start `result` with.
std::string initial_error(const CsharpGenerator& generator, const ast::Operation& operation) {
  // Each step that fails to lead to a variant with at least one case ends in the text "null",
  // which the caller pastes in as the starting value.
  if (!operation.results || operation.results->size() != 1) return "null";
  const auto* result = operation.results->front().ty.as<ast::Type::Result>();
  if (result == nullptr || !result->err) return "null";
  const auto* id = (*result->err)->as<ast::Type::TypeId>();
  if (id == nullptr) return "null";
  const auto* definition = generator.registered_types().get(id->name);
  const auto* variant = definition != nullptr ? definition->as<ast::TypeDefinition::Variant>() : nullptr;
  if (variant == nullptr || variant->cases.empty()) return "null";
  const auto& last = variant->cases.back();
  // Takes the last case of the error variant. With a type `Failure` whose last case `Internal` has
  // a payload this gives `Failure.Internal(default!)`, without payload `Failure.Internal()`. The
  // `!` quiets the nullable warning for a placeholder value.
  return fmt::format("{}.{}({})", to_csharp_type(**result->err, ""), binding_class_name(last.name),
                     last.ty ? "default!" : "");
}

std::string docs_line(const ast::Operation& operation, const std::string& i1) {
  return operation.docs ? csharp_comment(i1, *operation.docs) : "";
}

// Writes the methods the router calls. The awaited value cannot be returned directly, because the
// await happens inside a lambda, so it travels through the local `result` that the lambda
// captures.
std::string render_export_methods(const CsharpGenerator& generator, const ast::Interface& interface,
                                  const Indentation& indentation) {
  const std::string i1 = indentation.at(0);
  const std::string i2 = indentation.at(1);
  const std::string i3 = indentation.at(2);
  std::string out;
  for (const auto& operation : interface.operations) {
    const std::string r = render_result_type(operation);
    const std::string m = binding_class_name(operation.name);
    std::string decl;
    std::string assign = "result = ";
    std::string ret = "return result;";
    if (r == "void") {
      // Without a result there is nothing to capture: the declaration stays empty, the await
      // stands alone and the method ends in a bare return.
      assign.clear();
      ret = "return;";
    } else if (r.starts_with("Result<")) {
      // C# does not count an assignment inside a lambda as initialising a local, so `return
      // result` would not compile without a starting value. {0} is used twice, once as the type
      // and once for its Err factory.
      decl = fmt::format("{0} result = {0}.Err({1});", r, initial_error(generator, operation));
    } else {
      decl = fmt::format("{} result = {};", r, initial_error(generator, operation));
    }
    out += i2 + "\n";
    out += docs_line(operation, i1) + "\n";
    out += fmt::format("{}public static {} {}({})\n", i1, r, m, render_parameter_list(operation));
    out += i1 + "{\n";
    out += i2 + decl + "\n";
    out += i2 + "\n";
    out += i2 + "Func<Task> task = async() =>\n";
    out += i2 + "{\n";
    // The name built here must equal the one render_implementation_methods declares, the
    // operation's class name followed by Async.
    out += fmt::format("{}{}await {}Async({});\n", i3, assign, m, argument_list(operation));
    out += i2 + "};\n";
    out += i2 + "\n";
    // `task()` starts the lambda, and the call must come before the return below, since `result`
    // gets its real value only once the await has finished.
    out += i2 + "WasiEventLoop.PollWasiEventLoopUntilResolved(task());\n";
    out += i2 + "\n";
    out += i2 + ret + "\n";
    out += i1 + "}\n";
  }
  return out;
}

// Writes stubs that compile at once and fail when awaited, until the developer replaces their
// bodies.
std::string render_implementation_methods(const ast::Interface& interface, const Indentation& indentation) {
  const std::string i1 = indentation.at(0);
  const std::string i2 = indentation.at(1);
  std::string out;
  for (const auto& operation : interface.operations) {
    const std::string t = render_result_type(operation);
    out += "\n";
    out += docs_line(operation, i1) + "\n";
    out += fmt::format("{}public static async {} {}Async({})\n", i1, render_task_type(operation),
                       binding_class_name(operation.name), render_parameter_list(operation));
    out += i1 + "{\n";
    out += i2 + "// REPLACE WITH IMPLEMENTATION\n";
    if (t == "void") {
      // The exception is carried by a task, so the stub contains a real await; an async method
      // without one draws a compiler warning.
      out += i2 + "var tcs = new TaskCompletionSource();\n";
      out += i2 + "tcs.SetException(new NotImplementedException());\n";
      out += i2 + "await tcs.Task;\n";
      out += i2 + "return;\n";
    } else {
      // The generic source is needed here, because `return await` must yield a value of the
      // operation's result type.
      out += fmt::format("{}var tcs = new TaskCompletionSource<{}>();\n", i2, t);
      out += i2 + "tcs.SetException(new NotImplementedException());\n";
      out += i2 + "return await tcs.Task;\n";
    }
    out += i1 + "}\n";
  }
  return out;
}

}  // namespace

RenderResult render_export_files(const CsharpRenderContext& context, const Indentation& indentation) {
  const std::string n = import_namespace(context.generator);
  const std::string x = export_namespace(context.generator);
  GeneratedFiles files;
  for (const auto& interface : context.generator.interfaces()) {
    const std::string p = binding_class_name(interface.name);
    // Doubled braces come out as single ones. The rendered methods are passed as an argument, so
    // braces inside them are left alone. `raised()` puts the methods one level deeper than the
    // class.
    files[".kelv/" + p + ".cs"] = fmt::format(
        "#region KELV-AUTOGENERATED\nusing {};\nnamespace {};\npublic partial class {}Impl : I{}\n{{\n{}\n}}\n"
        "#endregion KELV-AUTOGENERATED\n",
        n, x, p, p, render_export_methods(context.generator, interface, indentation.raised()));
  }
  return files;
}

RenderResult render_implementation_files(const CsharpRenderContext& context, const Indentation& indentation) {
  const std::string n = import_namespace(context.generator);
  const std::string x = export_namespace(context.generator);
  GeneratedFiles files;
  for (const auto& interface : context.generator.interfaces()) {
    const std::string p = binding_class_name(interface.name);
    files[p + ".cs"] = fmt::format("using {};\n\nnamespace {};\n\npublic partial class {}Impl : I{}\n{{\n{}\n}}\n", n, x,
                                   p, p, render_implementation_methods(interface, indentation.raised()));
  }
  return files;
}

}  // namespace kelv::csgen
