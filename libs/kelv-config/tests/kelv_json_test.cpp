/*
 * Exercises reading and writing of kelv.json, first as text conversion through parse_kelv_json and
 * kelv_json_text, then as a file in a given folder, and last in the folder named by KELV_HOME.
 * Several cases parse a literal, inspect the struct and write it back, so a change to member
 * order, spelling or indentation in the writer shows up as a text mismatch. Failures are told
 * apart by error code or by a part of the message. The KELV_HOME case changes the process
 * environment for the length of a scope.
 */
#include "kelv-config/kelv_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_util.h"

namespace kelv::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(KelvJson, MinimalEntryRoundTrip) {
  auto k = parse_kelv_json(R"({"bin":{},"templates":{},"wasm":{"app":{"hash":"h"}}})").value();
  // Asserted before the lookups because operator[] would insert an empty entry for a missing app.
  ASSERT_EQ(k.wasm.size(), 1u);
  EXPECT_FALSE(k.wasm["app"].env);
  EXPECT_FALSE(k.wasm["app"].triggers);
  // Absent env and triggers are left out of the text instead of being written as null, and the
  // text ends at the closing brace without a newline.
  EXPECT_EQ(kelv_json_text(k).value(),
            "{\n  \"bin\": {},\n  \"templates\": {},\n  \"wasm\": {\n    \"app\": {\n"
            "      \"hash\": \"h\"\n    }\n  }\n}");
  // Members may come in a different order, templates may be an empty array and the extra version
  // members are accepted. None of this survives writing, which emits bin, templates and wasm in a
  // fixed order.
  auto empty = parse_kelv_json(R"({"wasm":{},"templates":[],"bin":{"version":2},"version":1})").value();
  EXPECT_TRUE(empty.wasm.empty());
  EXPECT_EQ(kelv_json_text(empty).value(), "{\n  \"bin\": {},\n  \"templates\": {},\n  \"wasm\": {}\n}");
}

TEST(KelvJson, FullEntry) {
  // Variable C puts value before action and also before type, so the reader cannot rely on knowing
  // the type by the time it meets the value.
  const char* text = R"({"bin":{},"templates":{},"wasm":{"app":{"hash":"abc",
    "env":{"PORT":{"action":"Override","value":{"type":"U16","value":8080}},"DEBUG":{"action":"Remove"},
           "RATE":{"action":"Add","value":{"type":"F32","value":0.5}},"C":{"value":{"value":"x","type":"Char"},"action":"Add"}},
    "triggers":[{"action":"Add","trigger":{"type":"http","path":"/a","method":"get"}}],
    "capabilities":{"allowed-outgoing-url":["https://x"]}}}})";
  auto k = parse_kelv_json(text);
  ASSERT_TRUE(k) << k.error().display();
  const auto& entry = k->wasm.at("app");
  EXPECT_EQ(entry.env->at("PORT").value->type(), ValueType::U16);
  EXPECT_EQ(entry.env->at("PORT").value->debug_string(), "U16(8080)");
  EXPECT_EQ(entry.env->at("DEBUG").action, KelvJsonAction::Remove);
  EXPECT_FALSE(entry.env->at("DEBUG").value);
  EXPECT_EQ(entry.triggers->at(0).action, KelvJsonAction::Add);
  std::string written = kelv_json_text(*k).value();
  // The input spells the method "get"; it is normalised to upper case on the way through.
  EXPECT_NE(written.find("\"method\": \"GET\""), std::string::npos);
  EXPECT_LT(written.find("\"hash\""), written.find("\"env\""));
  EXPECT_LT(written.find("\"env\""), written.find("\"triggers\""));
  EXPECT_LT(written.find("\"triggers\""), written.find("\"capabilities\""));
  // A Remove action carries no value, so the writer must emit action alone and not a null value
  // next to it.
  EXPECT_NE(written.find("{\n          \"action\": \"Remove\"\n        }"), std::string::npos) << written;
  // The first text differs from the input in layout and case, so stability is checked on the
  // second pass: writing what was just written must change nothing.
  auto again = parse_kelv_json(written).value();
  EXPECT_EQ(kelv_json_text(again).value(), written);
}

TEST(KelvJson, ReaderErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Override without a value fails although Remove without one is accepted in FullEntry. Type
  // names are case sensitive (u8 is not U8), 300 is over the u8 maximum of 255, and bin accepts no
  // array with elements.
  const Case cases[] = {
      {R"({"bin":{},"templates":{},"wasm":{"a":{}}})", "missing field `hash`"},
      {R"({"bin":{},"wasm":{}})", "missing field `templates`"},
      {R"({"bin":{},"templates":{},"wasm":{},"wasm":{}})", "duplicate field `wasm`"},
      {R"({"bin":{},"templates":{},"wasm":{"a":{"hash":"h","env":{"X":{"action":"Override"}}}}})",
       "missing field `value`"},
      {R"({"bin":{},"templates":{},"wasm":{"a":{"hash":"h","env":{"X":{"action":"Replace"}}}}})",
       "unknown variant `Replace`, expected one of `Override`, `Remove`, `Add`"},
      {R"({"bin":{},"templates":{},"wasm":{"a":{"hash":"h","env":{"X":{"action":"Add","value":{"type":"U8","value":300}}}}}})",
       "invalid value: integer `300`, expected u8"},
      {R"({"bin":{},"templates":{},"wasm":{"a":{"hash":"h","env":{"X":{"action":"Add","value":{"type":"Char","value":"ab"}}}}}})",
       "expected a character"},
      {R"({"bin":{},"templates":{},"wasm":{"a":{"hash":"h","env":{"X":{"action":"Add","value":{"type":"u8","value":1}}}}}})",
       "unknown variant `u8`"},
      {R"({"bin":{},"templates":{},"wasm":{"a":{"hash":"h","triggers":[{"action":"Add"}]}}})",
       "missing field `trigger`"},
      {R"({"bin":{},"templates":{},"wasm":{}} x)", "expected end of input"},
      {R"({"bin":[1],"templates":{},"wasm":{}})", "invalid length 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_kelv_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.text << " -> " << r.error().display();
  }
}

TEST(KelvJson, OptionalMembers) {
  auto k = parse_kelv_json(
               R"({"bin":{},"templates":{},"wasm":{"a":{"hash":"h","env":null,"triggers":null,"capabilities":null}}})")
               .value();
  EXPECT_FALSE(k.wasm["a"].env);
  auto e = parse_kelv_json(R"({"bin":{},"templates":{},"wasm":{"a":{"hash":"h","env":{}}}})").value();
  // An empty env object is not the same as null or a missing one: it stays present and is written
  // back as {}.
  ASSERT_TRUE(e.wasm["a"].env);
  EXPECT_NE(kelv_json_text(e).value().find("\"env\": {}"), std::string::npos);
  // Structs may also be given as arrays, matched by position: bin, templates, wasm at the top, and
  // hash, env, triggers, capabilities inside an entry.
  auto array = parse_kelv_json(R"([{},{},{"a":["h",null,null,{"allowed-outgoing-url":[]}]}])").value();
  EXPECT_TRUE(array.wasm["a"].capabilities);
}

TEST(KelvJson, InvalidUtf8IsAJsonErrorNotAnException) {
  KelvJson k;
  // The byte 0xff cannot occur in UTF-8, so the text cannot be produced. The write below must
  // report the same error and leave no kelv.json behind.
  k.wasm["app"].hash = "\xff";
  auto text = kelv_json_text(k);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code(), KelvConfigErrorCode::JsonError);
  testing::TempDir tmp;
  EXPECT_EQ(write_kelv_json(tmp.path(), k).error().code(), KelvConfigErrorCode::JsonError);
  EXPECT_FALSE(kelv_json_exists(tmp.path()));
}

TEST(KelvJson, Files) {
  TempDir tmp;
  EXPECT_FALSE(kelv_json_exists(tmp.path()));
  // A folder that does not exist gives a plain false, the same as a folder without the file.
  EXPECT_FALSE(kelv_json_exists(tmp.path() / "nope"));
  auto missing = read_kelv_json(tmp.path());
  EXPECT_EQ(missing.error().code(), KelvConfigErrorCode::IoError);

  KelvJson k;
  k.wasm["app"].hash = "h1";
  ASSERT_TRUE(write_kelv_json(tmp.path(), k));
  EXPECT_TRUE(kelv_json_exists(tmp.path()));
  EXPECT_EQ(read_kelv_json(tmp.path()).value(), k);
  std::ifstream in(tmp.path() / "kelv.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().back(), '}');

  // The temporary stream is destroyed at the end of the statement, which closes the file, so the
  // read that follows sees the lone brace.
  std::ofstream(tmp.path() / "kelv.json") << "{";
  auto bad = read_kelv_json(tmp.path());
  EXPECT_EQ(bad.error().code(), KelvConfigErrorCode::JsonError);
  EXPECT_NE(bad.error().display().find(" at line 1 column "), std::string::npos);

  // Writing does not create the folder; a missing one is an IoError.
  EXPECT_EQ(write_kelv_json(tmp.path() / "missing-folder", k).error().code(), KelvConfigErrorCode::IoError);
}

TEST(KelvJson, InstalledFolder) {
  {
    // The inner scope ends this override before the second half sets KELV_HOME to a real folder.
    ScopedEnv unset("KELV_HOME", std::nullopt);
    auto r = read_installed_kelv_json();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), KelvConfigErrorCode::DirError);
    EXPECT_EQ(r.error().display(), "Missing KELV_HOME env");
    // Tests the result itself, which is an error here. Further down, .value() is used to tell "no
    // file" from "no KELV_HOME".
    EXPECT_FALSE(installed_kelv_json_exists());
  }
  TempDir tmp;
  ScopedEnv home("KELV_HOME", tmp.path().string());
  EXPECT_FALSE(installed_kelv_json_exists().value());
  ASSERT_TRUE(write_kelv_json(tmp.path(), KelvJson{}));
  EXPECT_TRUE(installed_kelv_json_exists().value());
  EXPECT_TRUE(read_installed_kelv_json());
}

}  // namespace
}  // namespace kelv::config
