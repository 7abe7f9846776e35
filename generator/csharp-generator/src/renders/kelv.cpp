// The project-level files: nuget.config, the solution, the project file, the manifests,
// .gitignore and the event-loop file.
#include <fmt/format.h>

#include "ast-core/sanitize.h"
#include "codegen/names.h"
#include "csharp-generator/generator.h"

namespace kelv::csgen {

namespace {

// Wraps a single path and its text as the whole result of a renderer. Both strings are taken by
// value and moved into the map entry, so a long generated text handed over with `std::move` isn't
// copied on the way.
GeneratedFiles one(std::string path, std::string text) {
  GeneratedFiles files;
  files.emplace(std::move(path), std::move(text));
  return files;
}

}  // namespace

// Only `{0}` and `{1}` vary, standing for one and two levels of indentation. With the indentation
// the tests use, level two is eight blanks, and the manifest test searches for `<clear />` at
// exactly that depth.
RenderResult render_nuget_config(const Indentation& indentation) {
  const std::string d1 = indentation.at(1);
  const std::string d2 = indentation.at(2);
  // `<clear />` drops the package sources that outer NuGet configurations would add, so a restore
  // sees just the two feeds listed after it. It has to stand before the `<add>` lines, since it
  // also discards sources already read.
  return one("nuget.config",
             fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                         "<configuration>\n"
                         "{0}<packageSources>\n"
                         "{1}<!--To inherit the global NuGet package sources remove the <clear/> line below -->\n"
                         "{1}<clear />\n"
                         "{1}<add key=\"dotnet-experimental\" "
                         "value=\"https://pkgs.dev.azure.com/dnceng/public/_packaging/dotnet-experimental/nuget/v3/"
                         "index.json\" />\n"
                         "{1}<add key=\"nuget\" value=\"https://api.nuget.org/v3/index.json\" />\n"
                         "{0}</packageSources>\n"
                         "</configuration>\n",
                         d1, d2));
}

RenderResult render_solution(const CsharpRenderContext& context) {
  // The three GUIDs are drawn in separate statements because the evaluation order of function
  // arguments is unspecified in C++. Calling `next_guid` inside `fmt::format` could swap them, and
  // the tests rely on the first being the solution's, the second opening the `Project` line and
  // the third being the project's own.
  const std::string g1 = context.generator.next_guid();
  const std::string g2 = context.generator.next_guid();
  const std::string g3 = context.generator.next_guid();
  const std::string& n = context.project_name;
  // In a format string `{{` and `}}` stand for literal braces, so `{{{2}}}` becomes the third GUID
  // in braces, such as `{00000000-0000-4000-8000-000000000003}`. That GUID must be the same in the
  // `Project` line and in the four configuration lines, as it ties them to the project. The path
  // in the `Project` line must match the file name `render_project_file` returns.
  return one(n + ".sln",
             fmt::format("Microsoft Visual Studio Solution File, Format Version 12.00\n"
                         "# Visual Studio Version 17\n"
                         "VisualStudioVersion = 17.5.2.0\n"
                         "MinimumVisualStudioVersion = 10.0.40219.1\n"
                         "Project(\"{{{1}}}\") = \"{3}\",\"{3}.csproj\", \"{{{2}}}\"\n"
                         "EndProject\n"
                         "Global\n"
                         "    GlobalSection(SolutionConfigurationPlatforms) = preSolution\n"
                         "        Debug|Any CPU = Debug|Any CPU\n"
                         "        Release|Any CPU = Release|Any CPU\n"
                         "    EndGlobalSection\n"
                         "    GlobalSection(ProjectConfigurationPlatforms) = postSolution\n"
                         "        {{{2}}}.Debug|Any CPU.ActiveCfg = Debug|Any CPU\n"
                         "        {{{2}}}.Debug|Any CPU.Build.0 = Debug|Any CPU\n"
                         "        {{{2}}}.Release|Any CPU.ActiveCfg = Release|Any CPU\n"
                         "        {{{2}}}.Release|Any CPU.Build.0 = Release|Any CPU\n"
                         "    EndGlobalSection\n"
                         "    GlobalSection(SolutionProperties) = preSolution\n"
                         "        HideSolutionNode = FALSE\n"
                         "    EndGlobalSection\n"
                         "    GlobalSection(ExtensibilityGlobals) = postSolution\n"
                         "        SolutionGuid = {{{0}}}\n"
                         "    EndGlobalSection\n"
                         "EndGlobal\n",
                         g1, g2, g3, n));
}

// The text is appended in output order from fixed and computed pieces. The fixed pieces carry
// literal blanks, and only the group of `Compile` items follows `indentation`, so a different
// indentation changes that group alone.
RenderResult render_project_file(const CsharpRenderContext& context, const Indentation& indentation) {
  const std::string d1 = indentation.at(1);
  const std::string d2 = indentation.at(2);
  // `net10.0` and `wasi-wasm` are also part of the `wasm_path` values that
  // `render_component_files` writes, so a change to either has to be made in both places. MSBuild
  // evaluates items in order: the `Wit Remove` line takes out the `.wit` items gathered so far
  // before the lines below add the wanted ones.
  std::string out =
      "<Project Sdk=\"Microsoft.NET.Sdk\">\n"
      "\n"
      "    <PropertyGroup>\n"
      "        <TargetFramework>net10.0</TargetFramework>\n"
      "        <LangVersion>preview</LangVersion>\n"
      "        <ImplicitUsings>enable</ImplicitUsings>\n"
      "        <Nullable>enable</Nullable>\n"
      "        <AllowUnsafeBlocks>true</AllowUnsafeBlocks>\n"
      "        <PlatformTarget>AnyCPU</PlatformTarget>\n"
      "        <SelfContained>true</SelfContained>\n"
      "        <RuntimeIdentifier>wasi-wasm</RuntimeIdentifier>\n"
      "        <UseAppHost>false</UseAppHost>\n"
      "        <PublishTrimmed>true</PublishTrimmed>\n"
      "        <InvariantGlobalization>true</InvariantGlobalization>\n"
      "    </PropertyGroup>\n"
      "\n"
      "    <ItemGroup>\n"
      "        <Wit Remove=\"**\\*.wit\" />\n";
  // The world name is a WIT identifier, which never holds "--".
  out += fmt::format("        <Wit Include=\"wit\" World=\"{}\" />\n", application_name(context.generator));
  // Without the router a line of eight blanks takes the place of the `proxy` world. The tests
  // compare that blank line too, so dropping it changes the expected project text.
  out += context.http_router
             ? "        <Wit Include=\"wit/wit.wasm\" World=\"proxy\" Registry=\"ghcr.io/webassembly/wasi/http:0.2.0\" />\n"
             : "        \n";
  // Both `Content` files are written by `render_component_files` under these same names.
  out +=
      "    </ItemGroup>\n"
      "    \n"
      "    <PropertyGroup>\n"
      "        <WitBindgenAddtionalArgs>--with-wit-results</WitBindgenAddtionalArgs>\n"
      "    </PropertyGroup>\n"
      "\n"
      "    <ItemGroup>\n"
      "        <Content Include=\"component.toml\" />\n"
      "        <Content Include=\"application.toml\" />\n"
      "    </ItemGroup>\n"
      "\n";
  out += d1 + "<ItemGroup>\n";
  // The .NET SDK leaves folders whose name starts with a dot out of its default compile items, so
  // the files under `.kelv` have to be listed one by one. The name must agree with the path the
  // interface's file is written to: `pets` gives `.kelv\Pets.cs` here and `.kelv/Pets.cs` among
  // the generated files.
  for (const auto& interface : context.generator.interfaces()) {
    out += fmt::format("{}<Compile Include=\".kelv\\{}.cs\" />\n", d2, binding_class_name(interface.name));
  }
  // Listed with or without the router, because `render_component_files` writes the event-loop file
  // in both cases.
  out += d2 + "<Compile Include=\".kelv\\WasiEventLoop.cs\" />\n";
  // These two entries go with the router option: an explicit `Compile` item whose file doesn't
  // exist breaks the C# build.
  if (context.http_router) {
    out += d2 + "<Compile Include=\".kelv\\Router.cs\" />\n";
    out += d2 + "<Compile Include=\".kelv\\Json.cs\" />\n";
  }
  out += d1 + "</ItemGroup>\n";
  // The `$(...)` property is left for MSBuild to fill in on the building machine, so the compiler
  // package follows the host platform and not the `wasi-wasm` target.
  out +=
      "\n"
      "    <ItemGroup>\n"
      "        <PackageReference Include=\"ByteCodeAlliance.Componentize.DotNet.Wasm.SDK\" Version=\"0.7.0-preview00010\" />\n"
      "        <PackageReference Include=\"runtime.$(NETCoreSdkPortableRuntimeIdentifier).Microsoft.DotNet.ILCompiler.LLVM\" "
      "Version=\"10.0.0-alpha.1.25118.1\"/>\n"
      "    </ItemGroup>\n"
      "\n"
      "</Project>\n";
  return one(context.project_name + ".csproj", std::move(out));
}

// Four small files in one result. The indentation parameter is unnamed because the layouts here
// are fixed.
RenderResult render_component_files(const CsharpRenderContext& context, const Indentation&) {
  // The sanitized name is used for `component.toml` alone, in its `name` and in both wasm paths.
  // The application manifest below gets the project name as it was given.
  const std::string c = ast::sanitize(context.project_name);
  GeneratedFiles files;
  // The version lands inside a double-quoted TOML string, so it is escaped first; a quote in it
  // would otherwise end the string early. The two profiles differ in more than the configuration:
  // the debug path ends in `native`, the release path in `publish`.
  files.emplace("component.toml", fmt::format("name = \"{0}\"\n"
                                              "version = \"{1}\"\n"
                                              "\n"
                                              "[registry.metadata]\n"
                                              "authors = [\"\"]\n"
                                              "description = \"Description of {0}\"\n"
                                              "license = \"\"\n"
                                              "categories = [\"\"]\n"
                                              "\n"
                                              "[build.dev]\n"
                                              "build = \"dotnet build\"\n"
                                              "wasm_path = \"./bin/Debug/net10.0/wasi-wasm/native/{0}.wasm\"\n"
                                              "\n"
                                              "[build.prod]\n"
                                              "build = \"dotnet build . --configuration Release\"\n"
                                              "wasm_path = \"./bin/Release/net10.0/wasi-wasm/publish/{0}.wasm\"\n",
                                              c, codegen::toml_string_escape(context.version)));
  // The base path is passed on unchanged, and joining it to the operation paths is left to the
  // manifest renderer. With the base `/api//` and the operation path `/pets` the tests expect
  // `/api/pets`.
  files.emplace("application.toml",
                codegen::render_application_manifest(context.project_name, context.version, context.base_path,
                                                     context.generator.interfaces()));
  files.emplace(".gitignore", "bin\nobj\n.vs\n");
  // The C# braces are doubled for `fmt`, and the single `{}` takes the namespace. For a static
  // method, `UnsafeAccessor` uses the first argument only for its type, to find the class that
  // owns the method, which is why the generated call can pass a null `Thread`.
  files.emplace(".kelv/WasiEventLoop.cs",
                fmt::format("#region KELV-AUTOGENERATED\n"
                            "using System.Runtime.CompilerServices;\n"
                            "\n"
                            "namespace {};\n"
                            "\n"
                            "// these methods are temporarily accessing methods on System.Threading.Thread via "
                            "UnsafeAccessor until we have it in public API, probably in WASI preview3 and promises\n"
                            "internal static class WasiEventLoop\n"
                            "{{\n"
                            "    public static void PollWasiEventLoopUntilResolved(Task mainTask)\n"
                            "    {{\n"
                            "        CallPollWasiEventLoopUntilResolvedVoid((Thread)null!, mainTask);\n"
                            "\n"
                            "        //https://github.com/dotnet/runtime/blob/9a02107e78699dbd4b4f2f12277bcc6dbd889e89/"
                            "src/libraries/System.Private.CoreLib/src/System/Threading/Thread.Unix.cs#L32\n"
                            "        [UnsafeAccessor(UnsafeAccessorKind.StaticMethod, Name = "
                            "\"PollWasiEventLoopUntilResolvedVoid\")]\n"
                            "        static extern void CallPollWasiEventLoopUntilResolvedVoid(Thread t, Task mainTask);\n"
                            "    }}\n"
                            "}}\n"
                            "\n"
                            "#endregion KELV-AUTOGENERATED\n",
                            export_namespace(context.generator)));
  return files;
}

}  // namespace kelv::csgen
