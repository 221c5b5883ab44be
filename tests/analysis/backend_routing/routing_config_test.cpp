#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <sys/stat.h>

#include "analysis/backend_routing/routing_config.hpp"
#include "analysis/backend_routing/routing_fixture.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::backend_routing {
namespace {

using routing_test::describe;
using routing_test::error_of;
using routing_test::RoutingTest;

struct EnvSetting {
  const char* name;
  const char* value;
};

TEST_F(RoutingTest, EnvironmentTableWithoutRoutingFile) {
  struct Case {
    std::vector<EnvSetting> env;
    const char* want;
  };
  const Case cases[] = {
      {{}, "formula>formula-env table>default text>default | formula-env=local/ppformulanet_s"},
      {{{"TABLE_SLANEXT_ENCODER_ONNX", "/m/enc.onnx"}},
       "formula>formula-env table>table-env text>default | formula-env=local/ppformulanet_s table-env=local/slanext"},
      {{{"VLLM_TABLE_BASE_URL", "http://h"}},
       "formula>formula-env table>table-env text>default | formula-env=local/ppformulanet_s table-env=local/vlm"},
      {{{"VLLM_TABLE_BASE_URL", "http://h"}, {"TABLE_SLANEXT_ENCODER_ONNX", "/m/enc.onnx"}},
       "formula>formula-env table>table-env text>default | formula-env=local/ppformulanet_s table-env=local/slanext"},
      {{{"TABLE_BACKEND", "vlm"}, {"TABLE_SLANEXT_ENCODER_ONNX", "/m/enc.onnx"}},
       "formula>formula-env table>table-env text>default | formula-env=local/ppformulanet_s table-env=local/vlm"},
      // Empty counts as unset.
      {{{"TABLE_BACKEND", ""}, {"TABLE_SLANEXT_ENCODER_ONNX", "/m/enc.onnx"}, {"FORMULA_BACKEND", ""}},
       "formula>formula-env table>table-env text>default | formula-env=local/ppformulanet_s table-env=local/slanext"},
      {{{"FORMULA_BACKEND", "ppformulanet_plus_s"}},
       "formula>formula-env table>default text>default | formula-env=local/ppformulanet_s"},
      {{{"FORMULA_BACKEND", "ppformulanet_plus_m"}},
       "formula>formula-env table>default text>default | formula-env=local/ppformulanet_plus_m"},
      // Unrecognised engines are logged, not refused, and stay routed.
      {{{"FORMULA_BACKEND", "mystery"}, {"TABLE_BACKEND", "tabby"}},
       "formula>formula-env table>table-env text>default | formula-env=local/mystery table-env=local/tabby"},
  };
  for (const Case& c : cases) {
    for (const char* name : routing_test::kRoutingVariables) unsetenv(name);
    std::string trace;
    for (const EnvSetting& e : c.env) {
      setenv(e.name, e.value, 1);
      trace += std::string(e.name) + "=" + e.value + " ";
    }
    SCOPED_TRACE(trace);
    RoutingTable from_load, from_env;
    norva_test::capture_stderr([&] {
      from_load = load_routing_config();
      from_env = build_env_routing_table();
    });
    EXPECT_EQ(describe(from_load), c.want);
    EXPECT_EQ(describe(from_env), c.want);
  }
}

TEST_F(RoutingTest, UnrecognisedEnvironmentEnginesAreLoggedOnEveryLoad) {
  setenv("FORMULA_BACKEND", "mystery", 1);
  setenv("TABLE_BACKEND", "tabby", 1);
  const std::string log = norva_test::capture_stderr([] {
    load_routing_config();
    load_routing_config();
  });
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("FORMULA_BACKEND is not a recognized formula engine, formula DISABLED"), 2u) << log;
  EXPECT_EQ(count("TABLE_BACKEND is not a recognized table engine, geometric fallback"), 2u) << log;
  EXPECT_EQ(count("mystery"), 2u);
  EXPECT_EQ(count("ppformulanet_s|ppformulanet_plus_s|ppformulanet_plus_m|auto|vlm"), 2u);
  EXPECT_EQ(count("slanext|vlm"), 2u);
  EXPECT_NE(log.find("error"), std::string::npos);

  unsetenv("TABLE_BACKEND");
  setenv("FORMULA_BACKEND", "ppformulanet_s", 1);
  EXPECT_EQ(norva_test::capture_stderr([] { load_routing_config(); }), "");
}

TEST_F(RoutingTest, FileAndEnvironmentAreReadAnewOnEveryLoad) {
  EXPECT_EQ(resolve(load_routing_config(), "table", ""), nullptr);
  setenv("TABLE_SLANEXT_ENCODER_ONNX", "/m/enc.onnx", 1);
  RoutingTable table = load_routing_config();
  ASSERT_NE(resolve(table, "table", ""), nullptr);
  EXPECT_EQ(resolve(table, "table", "")->engine, "slanext");

  use_config(R"({"backends":{"t":{"kind":"local","engine":"vlm"}},"routes":{"table":"t"}})");
  EXPECT_EQ(resolve(load_routing_config(), "table", "")->name, "t");
  use_config(R"({"routes":{"table":"default"}})");
  EXPECT_EQ(resolve(load_routing_config(), "table", ""), nullptr);
  unsetenv("NORVA_ROUTING_CONFIG");
  EXPECT_EQ(resolve(load_routing_config(), "table", "")->name, "table-env");
}

TEST_F(RoutingTest, GoodRoutingFiles) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Environment for every case: the table route comes from the encoder variable.
  setenv("TABLE_SLANEXT_ENCODER_ONNX", "/m/enc.onnx", 1);
  const char* env_only =
      "formula>formula-env table>table-env text>default | formula-env=local/ppformulanet_s table-env=local/slanext";
  const Case cases[] = {
      {"{}", env_only},
      {R"({"other":1})", env_only},
      // The file's "default" wins over the environment, and its backend is not copied.
      {R"({"routes":{"formula":"default","table":"default"}})", "formula>default table>default text>default |"},
      {R"({"backends":{"f":{"kind":"local","engine":"ppformulanet_plus_s","model_path":"/f"}},
          "routes":{"formula":"f","text":"default"}})",
       "formula>f table>table-env text>default | f=local/ppformulanet_s@/f table-env=local/slanext"},
      // A file backend that takes an environment name serves the copied route.
      {R"({"backends":{"table-env":{"kind":"local","engine":"vlm"}}})",
       "formula>formula-env table>table-env text>default | formula-env=local/ppformulanet_s table-env=local/vlm"},
      // An engine unfit for tables or formulas is fine unrouted, or routed under a key that is no
      // modality (left out: nothing would use it), as is a route there to no backend at all.
      {R"({"backends":{"odd":{"kind":"local","engine":"slanext"}},"routes":{"chart":"odd","tabel":"x"}})",
       "formula>formula-env table>table-env text>default | formula-env=local/ppformulanet_s "
       "odd=local/slanext table-env=local/slanext"},
      // Remote backends have no engine to check.
      {R"({"backends":{"r":{"kind":"openai","base_url":"u","model":"gpt","prompt":"p"}},
          "routes":{"table":"r","formula":"r"}})",
       "formula>r table>r text>default | r=openai/gpt"},
      {R"({"backends":{"a":{"kind":"local","engine":"slanext","fallback":""},
                       "b":{"kind":"local","engine":"vlm"}},"routes":{"table":"b"}})",
       "formula>formula-env table>b text>default | a=local/slanext b=local/vlm formula-env=local/ppformulanet_s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    use_config(c.body);
    EXPECT_EQ(describe(load_routing_config()), c.want);
  }
}

TEST_F(RoutingTest, BadRoutingFiles) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Environment entries are never validated like the file's own.
  setenv("TABLE_BACKEND", "tabby", 1);
  const Case cases[] = {
      {R"({"backends":{"a":{"kind":"local","engine":"slanext","fallback":"zz"}}})",
       "ROUTING_DANGLING_REF: backend 'a' declares fallback 'zz' which is not in backends{}"},
      {R"({"backends":{"a":{"kind":"local","engine":"slanext","fallback":"b"},"b":{"kind":"local","engine":"vlm"}}})",
       "ROUTING_FALLBACK_UNIMPLEMENTED: backend 'a' declares fallback 'b', but failover is not implemented in this "
       "build \xE2\x80\x94 the field would be silently ignored. Remove it; to use 'b' instead, route the modality "
       "to it in \"routes\""},
      // The environment's backends are not fallback targets.
      {R"({"backends":{"a":{"kind":"local","engine":"slanext","fallback":"formula-env"}}})",
       "ROUTING_DANGLING_REF: backend 'a' declares fallback 'formula-env' which is not in backends{}"},
      {R"({"backends":{"a":{"kind":"local","engine":"slanext"}},"routes":{"text":"a"}})",
       "ROUTING_TEXT_NOT_ROUTABLE: route 'text' -> 'a' but text uses the built-in det/cls/rec path; only "
       "'default' is valid for 'text'"},
      {R"({"routes":{"table":"formula-env"}})",
       "ROUTING_DANGLING_REF: route 'table' -> 'formula-env' which is not in backends{}"},
      {R"({"backends":{"f":{"kind":"local","engine":"slanext"}},"routes":{"formula":"f"}})",
       "ROUTING_MODALITY_MISMATCH: backend 'f' engine 'slanext' is not a formula backend"},
      {R"({"backends":{"t":{"kind":"local","engine":"ppformulanet_plus_s"}},"routes":{"table":"t"}})",
       "ROUTING_MODALITY_MISMATCH: backend 't' engine 'ppformulanet_s' is not a table backend"},
      // A null byte or a newline in a name does not cut the message or break its line.
      {R"({"backends":{"f\u0000g":{"kind":"local","engine":"sla\u0000next\n"}},"routes":{"formula":"f\u0000g"}})",
       "ROUTING_MODALITY_MISMATCH: backend 'f\\x00g' engine 'sla\\x00next\\x0a' is not a formula backend"},
      // Order of checks: backends by name, then fallbacks, then routes by modality.
      {R"({"backends":{"b":{"kind":"local"},"a":{"kind":"openai"}}})",
       "ROUTING_UNKNOWN_ENGINE: backend 'a' kind=openai requires 'base_url'"},
      {R"({"backends":{"a":{"kind":"local","engine":"e","fallback":"zz"}},"routes":{"text":"a"}})",
       "ROUTING_DANGLING_REF: backend 'a' declares fallback 'zz' which is not in backends{}"},
      {R"({"routes":{"text":"x","formula":"y"}})",
       "ROUTING_DANGLING_REF: route 'formula' -> 'y' which is not in backends{}"},
      {R"({"backends":{"b":{"kind":"local","engine":"e"},"a":{"kind":"local"}},"routes":{"zz":"nowhere"}})",
       "ROUTING_UNKNOWN_ENGINE: backend 'a' kind=local requires an 'engine' key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    use_config(c.body);
    std::string got;
    norva_test::capture_stderr([&] { got = error_of([] { load_routing_config(); }); });
    EXPECT_EQ(got, c.want);
  }

  // A file it cannot use is refused before it is opened (a named pipe would block for good),
  // as a RoutingFileError that gives the path and why.
  const std::string pipe = dir() + "/pipe.json";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string large_body = "{\"routes\":{}, \"pad\":\"" + std::string(1 << 20, ' ') + "\"}";
  const std::string large = use_config(large_body, "large.json");
  // A top level other than an object would read as an empty file and drop every route.
  const std::string expected_shape = "; expected {\"backends\": {...}, \"routes\": {...}}";
  const std::string array = use_config("[1,2]", "array.json");
  const std::string number = use_config("42", "number.json");
  const std::pair<std::string, std::string> unusable[] = {
      {array, "its top level is not a JSON object (it is array)" + expected_shape},
      {number, "its top level is not a JSON object (it is number)" + expected_shape},
      {dir() + "/absent.json", "no such file"},
      {dir(), "not a regular file (a directory)"},
      {pipe, "not a regular file (a named pipe)"},
      {"/dev/zero", "not a regular file (a character device)"},
      {large, "too large (" + std::to_string(large_body.size()) + " bytes; the limit is 1048576)"},
  };
  for (const auto& [path, why] : unusable) {
    setenv("NORVA_ROUTING_CONFIG", path.c_str(), 1);
    try {
      load_routing_config();
      ADD_FAILURE() << "loaded " << path;
    } catch (const RoutingFileError& e) {
      EXPECT_EQ(std::string(e.what()), "ROUTING_BAD_KIND: cannot open NORVA_ROUTING_CONFIG '" + path + "': " + why);
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(e.reason(), why);
    }
  }
  for (const char* body : {"", "{\"routes\":{}", "{} {}", "{\"a\":1,}"}) {
    const std::string path = use_config(body);
    const std::string got = error_of([] { load_routing_config(); });
    EXPECT_EQ(got.rfind("ROUTING_BAD_KIND: not valid JSON in NORVA_ROUTING_CONFIG '" + path + "': ", 0), 0u) << body << " -> " << got;
  }
}

// A member of the wrong JSON type would be read as nothing, and the route it held lost: the
// file is refused, naming the key and the type found.
TEST_F(RoutingTest, MembersOfTheWrongTypeRefuseTheFile) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"routes":"table"})", "\"routes\" is a string; expected an object of modality to backend name"},
      {R"({"routes":[]})", "\"routes\" is an array; expected an object of modality to backend name"},
      {R"({"backends":[1,2]})", "\"backends\" is an array; expected an object of backend name to backend"},
      {R"({"backends":null})", "\"backends\" is null; expected an object of backend name to backend"},
      {R"({"routes":{"table":5}})", "\"routes.table\" is a number; expected a backend name or \"default\" (a string)"},
      {R"({"routes":{"formula":{"kind":"local"}}})",
       "\"routes.formula\" is an object; expected a backend name or \"default\" (a string)"},
      {R"({"backends":{"b":{"kind":"local","engine":"vlm","fallback":["a"]}}})",
       "\"backends.b.fallback\" is an array; expected a backend name (a string)"},
  };
  for (const auto& [body, why] : cases) {
    SCOPED_TRACE(body);
    const std::string path = use_config(body);
    try {
      load_routing_config();
      ADD_FAILURE() << "loaded";
    } catch (const RoutingFileError& e) {
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(e.reason(), why);
    }
  }
  // A key that is no modality is not read, so its value's type does not matter.
  use_config(R"({"routes":{"tabel":5,"table":"default"}})");
  norva_test::capture_stderr([] { EXPECT_EQ(resolve(load_routing_config(), "table", ""), nullptr); });
}

// A misspelt key would drop what it configures without a word: each key the file's reader
// does not use is said, once per file and key, naming it; the rest of the file still counts.
TEST_F(RoutingTest, KeysTheReaderDoesNotKnowAreSaid) {
  const std::string path = use_config(R"({"tabel":{"t":1},
      "backends":{"t":{"kind":"local","engine":"slanext","modle_path":"/m","base_url":"u"},
                  "r":{"kind":"openai","base_url":"u","model":"m","prompt":"p","engine":"x"}},
      "routes":{"table":"t","tabel":"t","formula":"default"}})");
  RoutingTable table;
  const std::string err = norva_test::capture_stderr([&] { table = load_routing_config(); });
  std::vector<std::string> keys;
  for (const auto& line : norva_ocr::testing_support::parse_log_lines(err)) {
    EXPECT_EQ(line.level, "warn") << err;
    EXPECT_EQ(line.msg, "routing file: a key it does not know is not used") << err;
    EXPECT_EQ(line.fields.value("config", ""), path) << err;
    keys.push_back(line.fields.value("key", ""));
  }
  // In byte order of the top-level keys, then of the keys inside.
  EXPECT_EQ(keys, (std::vector<std::string>{"backends.r.engine", "backends.t.base_url", "backends.t.modle_path",
                                            "routes.tabel", "tabel"}));
  ASSERT_NE(resolve(table, "table", ""), nullptr);
  EXPECT_EQ(resolve(table, "table", "")->name, "t");
  // Structure loading reads the file twice: the second read says nothing new.
  EXPECT_EQ(norva_test::capture_stderr([] { load_routing_config(); }), "");
}

// A file of many unknown keys names the first few and counts the rest, once per file and set
// of keys: an edit that adds one is said again.
TEST_F(RoutingTest, ManyUnknownKeysAreNamedThenCounted) {
  auto body = [](int keys) {
    std::string text = R"({"routes":{"table":"default")";
    for (int i = 0; i < keys; ++i) text += ",\"t" + std::to_string(1000 + i) + "\":\"x\"";
    return text + "}}";
  };
  const std::string path = use_config(body(2000));
  auto said = [] {
    std::vector<std::string> lines;
    const std::string err = norva_test::capture_stderr([] { load_routing_config(); });
    for (const auto& line : norva_ocr::testing_support::parse_log_lines(err))
      lines.push_back(line.msg + " " + line.fields.value("config", "") + " " +
                      (line.fields.contains("more") ? line.fields["more"].dump() : line.fields.value("key", "")));
    return lines;
  };
  const std::string known = "routing file: a key it does not know is not used " + path + " routes.t";
  EXPECT_EQ(said(), (std::vector<std::string>{known + "1000", known + "1001", known + "1002", known + "1003",
                                              known + "1004",
                                              "routing file: more keys it does not know are not used " + path +
                                                  " 1995"}));
  EXPECT_EQ(said(), std::vector<std::string>{});
  use_config(body(2001));
  EXPECT_EQ(said().back(), "routing file: more keys it does not know are not used " + path + " 1996");
}

TEST_F(RoutingTest, ResolveAndRoutableNames) {
  use_config(R"({"backends":{
      "f":{"kind":"local","engine":"ppformulanet_s"},
      "spare":{"kind":"local","engine":"slanext"},
      "r1":{"kind":"openai","base_url":"u","model":"m","prompt":"p"},
      "r2":{"kind":"openai","base_url":"u","model":"m","prompt":"p"}},
      "routes":{"formula":"f","table":"default"}})");
  const RoutingTable table = load_routing_config();

  EXPECT_EQ(resolve(table, "formula", ""), &table.backends.at("f"));
  EXPECT_EQ(resolve(table, "table", ""), nullptr);
  EXPECT_EQ(resolve(table, "text", ""), nullptr);
  EXPECT_EQ(resolve(table, "chart", ""), nullptr);
  // An override wins whatever the backend is routed to, or when it is not routed at all.
  EXPECT_EQ(resolve(table, "table", "f"), &table.backends.at("f"));
  EXPECT_EQ(resolve(table, "formula", "spare"), &table.backends.at("spare"));
  EXPECT_EQ(resolve(table, "text", "r1"), &table.backends.at("r1"));
  EXPECT_EQ(error_of([&] { resolve(table, "table", "ghost"); }),
            "ROUTING_UNKNOWN_OVERRIDE: per-request route override 'ghost' names no configured backend");

  // Hand-made tables may route to a missing backend: no backend rather than a dangling pointer.
  RoutingTable hand;
  hand.routes["table"] = "ghost";
  EXPECT_EQ(resolve(hand, "table", ""), nullptr);
  EXPECT_EQ(routable_backend_names(hand, "table"), (std::set<std::string>{"ghost"}));

  EXPECT_EQ(routable_backend_names(table, "formula"), (std::set<std::string>{"f", "r1", "r2"}));
  EXPECT_EQ(routable_backend_names(table, "table"), (std::set<std::string>{"r1", "r2"}));
  EXPECT_EQ(routable_backend_names(table, "chart"), (std::set<std::string>{"r1", "r2"}));
}

}  // namespace
}  // namespace norva_ocr::backend_routing
