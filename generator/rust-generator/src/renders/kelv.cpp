// The project-level files: Cargo.toml, the crate root, the manifests, the kelv module, the build
// script and the bindings module.
#include <algorithm>

#include <fmt/format.h>

#include "ast-core/sanitize.h"
#include "renders/common.h"
#include "rust-generator/generator.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {

namespace {

// Everything after the fixed first 46 lines of build.rs: the rest of `main` (write each bindings
// file unless it is there already, refusing a stale one), and the two helpers.
constexpr std::string_view kBuildScriptTail = R"(
    for (name, contents) in files.iter() {
        let dst = match &opt.out_dir {
            Some(path) => path.join(name),
            None => name.into(),
        };
        println!("Generating {:?}", dst);

        if opt.check && dst.exists() {
            let prev = std::fs::read(&dst).with_context(|| format!("failed to read {:?}", dst))?;
            if prev == contents {
                continue;
            }
            if let (Ok(utf8_prev), Ok(utf8_contents)) = (str::from_utf8(&prev), str::from_utf8(contents)) {
                if !utf8_prev
                    .chars()
                    .any(|c| c.is_control() && !matches!(c, '\n' | '\r' | '\t'))
                    && utf8_prev.lines().eq(utf8_contents.lines())
                {
                    bail!("{} differs only in line endings (CRLF vs. LF). If this is a text file, configure git to mark the file as `text eol=lf`.", dst.display());
                }
            }
            bail!("not up to date: {}", dst.display());
        }

        if let Some(parent) = dst.parent() {
            std::fs::create_dir_all(parent).with_context(|| format!("failed to create {:?}", parent))?;
        }
        std::fs::write(&dst, contents).with_context(|| format!("failed to write {:?}", dst))?;
    }

    Ok(())
}

fn attach_with_context(err: Error) -> Error {
    if let Some(e) = err.downcast_ref::<wit_bindgen_rust::MissingWith>() {
        let option = e.0.clone();
        return err.context(format!(
            "missing either `--generate-all` or `--with {option}=(...|generate)`"
        ));
    }
    err
}

fn gen_world(
    mut generator: Box<dyn WorldGenerator>,
    opt: &Common,
    files: &mut wit_bindgen_core::Files,
) -> Result<()> {
    let mut resolve = wit_parser::Resolve {
        all_features: opt.all_features,
        ..Default::default()
    };
    for features in opt.features.iter() {
        for feature in features
            .split(',')
            .flat_map(|s| s.split_whitespace())
            .filter(|f| !f.is_empty())
        {
            resolve.features.insert(feature.to_string());
        }
    }
    let (pkg, _files) = resolve.push_path(&opt.wit)?;
    let world = resolve.select_world(pkg, opt.world.as_deref())?;
    generator.generate(&resolve, world, files)?;
    Ok(())
}
)";

// Both arguments are taken by value and moved into the map, so a renderer can hand over the large
// text it has built with std::move and no copy is made.
GeneratedFiles one(std::string path, std::string text) {
  GeneratedFiles files;
  files.emplace(std::move(path), std::move(text));
  return files;
}

}  // namespace

// Writes the top-level keys, then a [[trigger]] table for each operation of each interface. The
// keys have to come first, because TOML assigns any key after a table header to that table. With
// project_name `shop` and version `1.0.0` the target line reads component_target = 'shop:1.0.0'.
// With no operations the result is just the two keys.
std::string render_application_manifest(std::string_view project_name, std::string_view version,
                                        std::string_view base_path, const std::vector<ast::Interface>& interfaces) {
  // The target is a literal string ('...'), which has no escapes: a version that a literal string
  // cannot hold is written as a basic string instead.
  const std::string target = fmt::format("{}:{}", project_name, version);
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
  // negative there, compare below 0x20 and force the basic string for no reason. A tab also counts
  // as a control character here, so it selects the basic string too.
  const bool literal = std::none_of(target.begin(), target.end(), [](char c) {
    return c == '\'' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  // A version such as `1.0'b` contains the quote that would end a literal string, so literal is
  // false and the target goes through toml_string_escape between double quotes. The name always
  // takes the escaped form.
  std::string out = fmt::format("name = \"{}\"\ncomponent_target = {}\n", toml_string_escape(project_name),
                                literal ? "'" + target + "'" : "\"" + toml_string_escape(target) + "\"");
  for (const auto& interface : interfaces) {
    for (const auto& operation : interface.operations) {
      // The optional is dereferenced without a test, so every operation passed in must already
      // carry a route.
      const auto& route = *operation.route;
      // The base path and the route path are joined as they stand, with no separator added: `/v1`
      // and `/pets` give `/v1/pets`. A route without a path yields the base path alone, and one
      // without a method yields an empty method string.
      out += fmt::format("\n[[trigger]]\ntype = \"http\"\npath = \"{}\"\nmethod = \"{}\"\n",
                         toml_string_escape(std::string(base_path) + route.path.value_or("")),
                         route.method ? route.method->text() : "");
    }
  }
  return out;
}

// The dependency list is tied to the other renderers. wit-bindgen-rt is the crate that the build
// script names as runtime_path, serde's derive feature serves the derives it adds to the bindings,
// and the build dependencies are the crates build.rs itself uses. Changing one side means checking
// the other.
RenderResult render_cargo_toml(const RustRenderContext& context, const Indentation&) {
  std::string out = fmt::format("[package]\nname = \"{}\"\nversion = \"{}\"\nedition = \"2021\"\n\n", context.project_name,
                                toml_string_escape(context.version));
  out +=
      "[lib]\n"
      "crate-type = [\"cdylib\"]\n"
      "\n"
      "[package.metadata.component]\n"
      "package = \"myorg:rust-demo\"\n"
      "proxy = false\n"
      "\n"
      "[dependencies]\n";
  // This has to be appended while [dependencies] is still the open table. After the next block it
  // would fall under [profile.release].
  if (context.http_router) out += "wstd = { version = \"0.5.3\", features = [\"json\"] } \n";
  out +=
      "wit-bindgen-rt = { version = \"0.41.0\", features = [\"async\"] }\n"
      "serde = { version = \"1.0.217\", features = [\"derive\"] }\n"
      "serde_json = \"1.0.135\"\n"
      "\n"
      "[build-dependencies]\n"
      "wit-bindgen-core = { version = \"0.41.0\" }\n"
      "wit-bindgen-rust = { version = \"0.41.0\" }\n"
      "wit-parser = { version = \"0.227.1\" }\n"
      "anyhow = { version = \"1.0.97\" }\n"
      "\n"
      "# reduce wasm binary size\n"
      "[profile.release]\n"
      "lto = true\n"
      "strip = \"symbols\"\n";
  return one("Cargo.toml", std::move(out));
}

// The description becomes part of the crate's inner doc comment, which Rust accepts only ahead of
// the items, so the module declarations follow it. Without a description the second doc line
// simply stays empty.
RenderResult render_lib_rs(const RustRenderContext& context, const Indentation&) {
  std::string out = "//! Autogenerated OpenAPI to Kelv application\n//! ";
  const auto& info = context.generator.application_information();
  if (info && info->description) {
    const std::string& text = *info->description;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A carriage return that ends no line would be a bare CR inside a doc comment, which does
      // not compile: it breaks the line like a line feed does.
      if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
        // Each line break must reopen the doc comment, or the rest of the description would be
        // parsed as Rust code. `A\rB` becomes two doc lines and the carriage return itself is
        // dropped.
        out += "\n//! ";
      } else {
        // The carriage return of a CRLF pair is copied here, and the line feed after it then
        // starts the new doc line, so `A\r\nB` yields one break and not two.
        out.push_back(text[i]);
      }
    }
  }
  out += "\n\n";
  // Each declaration makes rustc look for a source file of that module name, so the files written
  // for the interfaces must use the same module_identifier result.
  for (const auto& interface : context.generator.interfaces()) {
    out += fmt::format("pub mod {};\n", module_identifier(interface));
  }
  out += "\npub mod kelv;\n";
  return one("src/lib.rs", std::move(out));
}

RenderResult render_component_files(const RustRenderContext& context, const Indentation&) {
  // Two spellings of the project name are needed. The first is the component's name, while the
  // second goes into wasm_path, which must match the file Cargo produces: Cargo replaces the
  // hyphens of a package name with underscores in the library's file name.
  const std::string c = ast::sanitize(context.project_name);
  const std::string r = sanitize_rust_name(context.project_name);
  GeneratedFiles files;
  files.emplace("component.toml",
                fmt::format("name = \"{0}\"\n"
                            "language = ['Rust']\n"
                            "version = \"{1}\"\n"
                            "\n"
                            "[registry.metadata]\n"
                            "authors = [\"\"]\n"
                            "description = \"Description of {0}\"\n"
                            "license = \"\"\n"
                            "categories = [\"\"]\n"
                            "\n"
                            "[build.dev]\n"
                            "build = \"cargo build --target=wasm32-wasip2\"\n"
                            "wasm_path = \"target/wasm32-wasip2/debug/{2}.wasm\"\n"
                            "\n"
                            "[build.prod]\n"
                            "build = \"cargo build --target=wasm32-wasip2 --release\"\n"
                            "wasm_path = \"target/wasm32-wasip2/release/{2}.wasm\"\n",
                            c, toml_string_escape(context.version), r));
  files.emplace("application.toml", render_application_manifest(context.project_name, context.version,
                                                              context.base_path, context.generator.interfaces()));
  files.emplace(".gitignore", "target/\n");
  return files;
}

// The wire module is declared under the same http_router condition that makes render_wire_module
// return a file. Declaring it without that file would stop the crate from compiling.
RenderResult render_kelv_module(const RustRenderContext& context, const Indentation&) {
  return one("src/kelv/mod.rs", context.http_router ? "pub mod router;\npub mod wire;\npub mod generated;\n" : "pub mod generated;\n");
}

// The script is assembled from a fixed head, one line holding the world name, and
// kBuildScriptTail. When it runs, it reads ./wit/ and puts the bindings in ./src/kelv/generated.
RenderResult render_build_script(const RustRenderContext& context, const Indentation&) {
  std::string out =
      "use anyhow::{bail, Context, Error, Result};\n"
      "use std::path::Path;\n"
      "use std::path::PathBuf;\n"
      "use std::str;\n"
      "use wit_bindgen_core::WorldGenerator;\n"
      "use wit_bindgen_rust::AsyncConfig;\n"
      "\n"
      "#[derive(Debug)]\n"
      "struct Common {\n"
      "    out_dir: Option<PathBuf>,\n"
      "    wit: PathBuf,\n"
      "    world: Option<String>,\n"
      "    check: bool,\n"
      "    features: Vec<String>,\n"
      "    all_features: bool,\n"
      "}\n"
      "\n"
      "fn main() -> Result<()> {\n"
      "    let opt = Common {\n"
      "        out_dir: Some(Path::new(\"./src/kelv/generated\").to_path_buf()),\n"
      "        wit: Path::new(\"./wit/\").to_path_buf(),\n";
  // The name is escaped because it lands inside a Rust string literal. gen_world passes it to
  // select_world, so it must match a world of the package in ./wit/, or the build script ends with
  // an error.
  out += fmt::format("        world: Some(\"{}\".to_owned()),\n", rust_string_escape(context.world_name()));
  // With check set to true, an existing bindings file is compared and never overwritten. After a
  // change to the WIT that alters the bindings, the old file has to be deleted before the build
  // can write a new one.
  out +=
      "        check: true,\n"
      "        features: Vec::new(),\n"
      "        all_features: false,\n"
      "    };\n"
      "    let opts = wit_bindgen_rust::Opts {\n"
      "        runtime_path: Some(\"wit_bindgen_rt\".to_owned()),\n"
      "        async_: AsyncConfig::Some {\n"
      "            imports: Vec::new(),\n"
      "            exports: vec![\n"
      "\n"
      "            ],\n"
      "        },\n"
      "        additional_derive_attributes: vec![\n"
      "            \"serde::Serialize\".to_owned(),\n"
      "            \"serde::Deserialize\".to_owned(),\n"
      "        ],\n"
      "        ..Default::default()\n"
      "    };\n"
      "\n"
      "    let builder = opts.build();\n"
      "\n"
      "    let mut files = wit_bindgen_core::Files::default();\n"
      "\n"
      "    gen_world(builder, &opt, &mut files).map_err(attach_with_context)?;\n";
  // The head leaves `main` open and the tail closes it. The tail also relies on the head's `opt`
  // and `files` variables, the `Common` struct and the imports, so a rename in one half must be
  // repeated in the other.
  out += kBuildScriptTail;
  return one("build.rs", std::move(out));
}

// Only the declaration is written here; the bindings source arrives in the same directory when
// build.rs runs. The module name comes from bindings_module(), as does the path in the `use` lines
// of wire.rs, which keeps the two in step.
RenderResult render_generated_module(const RustRenderContext& context, const Indentation&) {
  return one("src/kelv/generated/mod.rs", fmt::format("pub mod {};\n", context.bindings_module()));
}

}  // namespace kelv::rustgen
