/*
 * Tests how backend specs are read from JSON: the defaults for absent keys, each kind reading only
 * its own keys, the error text for bad input, and the handling of API keys. Every key must come
 * from an environment variable, and its value must never reach logs or error messages. Inline
 * backends, given per request, may not set endpoints, keys or model files. The RoutingTest fixture
 * supplies use_config and error_of. The last test checks the name tables for kinds, parsers and
 * engines.
 */
#include <gtest/gtest.h>

#include <string>

#include "analysis/backend_routing/routing_config.hpp"
#include "analysis/backend_routing/routing_fixture.hpp"
#include "support/child.hpp"

namespace norva_ocr::backend_routing {
namespace {

using routing_test::error_of;
using routing_test::RoutingTest;
using Json = nlohmann::json;

// Flattens every BackendSpec field into one string, so each case below checks all fields with one
// comparison.
std::string fields(const BackendSpec& s) {
  std::string out = s.name + " " + kind_name(s.kind) + " engine=" + s.engine +
                    " path=" + s.model_path + " url=" + s.base_url + " model=" + s.model +
                    " prompt=" + s.prompt + " parser=" + parser_name(s.parser) +
                    " key=" + s.api_key + " max=" + std::to_string(s.max_tokens) +
                    " timeout=" + std::to_string(s.timeout_s) + " batch=" + std::to_string(s.batch);
  // The quotes tell a fallback that is present but empty ("fallback=''") apart from an absent one.
  out += s.fallback ? " fallback='" + *s.fallback + "'" : " no-fallback";
  return out;
}

TEST_F(RoutingTest, ReadsBackendObjects) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Absent keys give parser raw, max 1024, timeout 30 and batch 8. The alias ppformulanet_plus_s
  // is stored as ppformulanet_s. A non-string engine (7) on an openai backend is ignored, and a
  // non-string fallback (5) counts as none. Numbers are truncated toward zero (12.9 to 12, -12.9
  // to -12). Booleans read as 1 and 0.
  const Case cases[] = {
      {R"({"kind":"local","engine":"slanext"})",
       "b local engine=slanext path= url= model= prompt= parser=raw key= max=1024 timeout=30 batch=8 no-fallback"},
      {R"({"kind":"local","engine":"ppformulanet_plus_s","model_path":"/m/f"})",
       "b local engine=ppformulanet_s path=/m/f url= model= prompt= parser=raw key= max=1024 timeout=30 batch=8 no-fallback"},
      // Keys of the other kind are not even read: no type check, no key lookup.
      {R"({"kind":"local","engine":"x","base_url":5,"api_key":"sk-literal","max_tokens":"n","parser":"bad"})",
       "b local engine=x path= url= model= prompt= parser=raw key= max=1024 timeout=30 batch=8 no-fallback"},
      {R"({"kind":"openai","engine":7,"model_path":"/p","base_url":"http://h","model":"m","prompt":"p"})",
       "b openai engine= path= url=http://h model=m prompt=p parser=raw key= max=1024 timeout=30 batch=8 no-fallback"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","parser":"otsl","api_key":"",
           "max_tokens":12.9,"timeout_s":-12.9,"batch":true})",
       "b openai engine= path= url=u model=m prompt=p parser=otsl key= max=12 timeout=-12 batch=1 no-fallback"},
      // The ends of the 32-bit range; floating values are truncated first.
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","parser":"","max_tokens":2147483647,
           "timeout_s":-2147483648,"batch":2147483647.9})",
       "b openai engine= path= url=u model=m prompt=p parser=raw key= max=2147483647 timeout=-2147483648 batch=2147483647 no-fallback"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","parser":"latex","max_tokens":-2147483648.9,
           "timeout_s":0,"batch":false})",
       "b openai engine= path= url=u model=m prompt=p parser=latex key= max=-2147483648 timeout=0 batch=0 no-fallback"},
      {R"({"kind":"local","engine":"e","fallback":""})",
       "b local engine=e path= url= model= prompt= parser=raw key= max=1024 timeout=30 batch=8 fallback=''"},
      {R"({"kind":"local","engine":"e","fallback":"x"})",
       "b local engine=e path= url= model= prompt= parser=raw key= max=1024 timeout=30 batch=8 fallback='x'"},
      {R"({"kind":"local","engine":"e","fallback":5})",
       "b local engine=e path= url= model= prompt= parser=raw key= max=1024 timeout=30 batch=8 no-fallback"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE puts the JSON input before any failure inside the loop.
    SCOPED_TRACE(c.json);
    // The name "b" passed here heads each expected string.
    EXPECT_EQ(fields(parse_backend_spec("b", Json::parse(c.json))), c.want);
  }
}

TEST_F(RoutingTest, RefusesBadBackendObjects) {
  struct Case {
    const char* json;
    const char* want;
    // Type errors end with the JSON library's own text, so for those cases only the prefix is
    // compared.
    bool prefix_only = false;  // the JSON library's own wording follows
  };
  // The variable is set but empty; the case that names it expects "is unset", so an empty value
  // counts as unset.
  setenv("NORVA_TEST_ROUTING_KEY", "", 1);
  const char* field = "ROUTING_BAD_KIND: invalid backend field in 'b': ";
  // Non-objects and wrongly typed fields fail with the field prefix. A missing kind reads as ''.
  // Kind and parser names are case-sensitive. An empty engine is the same as a missing one. An
  // openai backend needs base_url, then model, then a non-empty prompt, in that order. An api_key
  // must start with lower-case "env:", so "ENV:" is taken as a literal. An empty variable name is
  // reported as unset.
  const Case cases[] = {
      {R"(["kind","local"])", field, true},
      {R"(null)", field, true},
      {R"({"engine":"slanext"})", "ROUTING_BAD_KIND: backend 'b' has unknown kind '' (expected local|openai)"},
      {R"({"kind":"Local","engine":"slanext"})",
       "ROUTING_BAD_KIND: backend 'b' has unknown kind 'Local' (expected local|openai)"},
      {R"({"kind":3})", field, true},
      {R"({"kind":"local"})", "ROUTING_UNKNOWN_ENGINE: backend 'b' kind=local requires an 'engine' key"},
      {R"({"kind":"local","engine":""})", "ROUTING_UNKNOWN_ENGINE: backend 'b' kind=local requires an 'engine' key"},
      {R"({"kind":"local","engine":["slanext"]})", field, true},
      // The type of a later field is checked before an earlier field's emptiness.
      {R"({"kind":"local","model_path":1})", field, true},
      {R"({"kind":"openai","model":"m","prompt":"p"})",
       "ROUTING_UNKNOWN_ENGINE: backend 'b' kind=openai requires 'base_url'"},
      {R"({"kind":"openai","base_url":""})", "ROUTING_UNKNOWN_ENGINE: backend 'b' kind=openai requires 'base_url'"},
      {R"({"kind":"openai","base_url":"u","prompt":"p"})",
       "ROUTING_UNKNOWN_ENGINE: backend 'b' kind=openai requires 'model'"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":""})",
       "ROUTING_EMPTY_PROMPT: backend 'b' kind=openai requires a non-empty 'prompt' (e.g. 'Table Recognition:' / "
       "'Formula Recognition:')"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":null})", field, true},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","parser":"OTSL"})",
       "ROUTING_BAD_KIND: backend 'b' parser 'OTSL' (expected otsl|latex|text|raw)"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","parser":1})", field, true},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","max_tokens":"12"})", field, true},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","batch":null})", field, true},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"sk-abc123"})",
       "ROUTING_MISSING_SECRET: backend 'b' api_key must use env-indirection ('env:NAME'), not a literal secret"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"ENV:NORVA_TEST_ROUTING_KEY"})",
       "ROUTING_MISSING_SECRET: backend 'b' api_key must use env-indirection ('env:NAME'), not a literal secret"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"env:"})",
       "ROUTING_MISSING_SECRET: backend 'b' api_key env '' is unset"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"env:NORVA_TEST_ROUTING_KEY"})",
       "ROUTING_MISSING_SECRET: backend 'b' api_key env 'NORVA_TEST_ROUTING_KEY' is unset"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"env:NORVA_TEST_ROUTING_ABSENT"})",
       "ROUTING_MISSING_SECRET: backend 'b' api_key env 'NORVA_TEST_ROUTING_ABSENT' is unset"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":42})", field, true},
      // Numbers out of the 32-bit range are refused, never wrapped (3e9 read -1294967296).
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","max_tokens":3e9})",
       "ROUTING_BAD_KIND: invalid backend field in 'b': 'max_tokens' is out of range (-2147483648..2147483647)"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","max_tokens":4294967297})",
       "ROUTING_BAD_KIND: invalid backend field in 'b': 'max_tokens' is out of range (-2147483648..2147483647)"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","timeout_s":18446744073709551615})",
       "ROUTING_BAD_KIND: invalid backend field in 'b': 'timeout_s' is out of range (-2147483648..2147483647)"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","timeout_s":-4294967297.9})",
       "ROUTING_BAD_KIND: invalid backend field in 'b': 'timeout_s' is out of range (-2147483648..2147483647)"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","batch":-2147483649})",
       "ROUTING_BAD_KIND: invalid backend field in 'b': 'batch' is out of range (-2147483648..2147483647)"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","batch":1e19})",
       "ROUTING_BAD_KIND: invalid backend field in 'b': 'batch' is out of range (-2147483648..2147483647)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each case must throw; the text compared is what error_of returns for the call.
    const std::string got = error_of([&] { parse_backend_spec("b", Json::parse(c.json)); });
    if (c.prefix_only) {
      // rfind(want, 0) can only match at position 0, so this is a starts-with check.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      // The prefix alone is not enough: some text must follow it.
      EXPECT_GT(got.size(), std::string(c.want).size()) << "the library's text is missing";
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(RoutingTest, ApiKeyComesFromTheNamedVariableAndIsNeverRecordedOrShown) {
  const std::string secret = "sk-routing-test-7f3a9";
  setenv("NORVA_TEST_ROUTING_KEY", secret.c_str(), 1);
  setenv("FORMULA_BACKEND", "no_such_engine", 1);  // makes the load write a log line
  const std::string path = use_config(R"({"backends":{
      "remote":{"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"env:NORVA_TEST_ROUTING_KEY"}},
      "routes":{"table":"remote"}})");
  RoutingTable table;
  // The load must log the bad FORMULA_BACKEND engine, which proves stderr was captured, yet the
  // log must not contain the key's value.
  const std::string log = norva_test::capture_stderr([&] { table = load_routing_config(); });
  EXPECT_NE(log.find("no_such_engine"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  ASSERT_EQ(table.backends.count("remote"), 1u);
  // The value is held in memory: it is read from the named variable when the config loads.
  EXPECT_EQ(table.backends.at("remote").api_key, secret);
  // Neither the variable's name nor its value may show up in what registry_mentions inspects.
  EXPECT_FALSE(routing_test::registry_mentions("NORVA_TEST_ROUTING_KEY"));
  EXPECT_FALSE(routing_test::registry_mentions(secret));

  // Errors met after the key was read name the variable at most.
  use_config(R"({"backends":{
      "remote":{"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"env:NORVA_TEST_ROUTING_KEY",
                "fallback":"nowhere"}}})");
  // The fallback names a backend that does not exist, so loading fails after the key was already
  // read.
  const std::string err = error_of([] { load_routing_config(); });
  EXPECT_EQ(err.rfind("ROUTING_DANGLING_REF: ", 0), 0u) << err;
  EXPECT_EQ(err.find(secret), std::string::npos);
}

// A file (or request) that is broken inside a literal key must not have the key echoed back:
// the JSON library quotes the input it stopped at.
TEST_F(RoutingTest, JsonErrorsDoNotQuoteTheInput) {
  const char* secret = "sk-live-literal-0042";
  // The bodies break the JSON in different ways: the input ends inside the key string, text trails
  // the document, the key is an unquoted bare word, the number 1e999 overflows before the key, and
  // a raw newline sits inside a string.
  const std::string bodies[] = {
      std::string(R"({"backends":{"r":{"kind":"openai","api_key":")") + secret,
      std::string(R"({"backends":{"r":{"api_key":")") + secret + "\"}}} trailing",
      std::string(R"({"backends":{"r":{"api_key":)") + secret + "}}}",
      std::string(R"({"backends":{"r":{"batch":1e999, "api_key":")") + secret + "\"}}}",
      "{\"x\":\"" + std::string(secret) + "\n\"}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const std::string path = use_config(body);
    const std::string file_err = error_of([] { load_routing_config(); });
    // A file error names the config path and the library's exception id, and nothing of the input.
    EXPECT_EQ(file_err.rfind("ROUTING_BAD_KIND: not valid JSON in NORVA_ROUTING_CONFIG '" + path + "': [json.exception.", 0), 0u)
        << file_err;
    EXPECT_EQ(file_err.find(secret), std::string::npos) << file_err;
    // The overflowing number is input too, and it is not echoed either.
    EXPECT_EQ(file_err.find("1e999"), std::string::npos) << file_err;

    // Each body is also passed straight in as an inline spec and must meet the same rule.
    const std::string inline_err = error_of([&] { parse_inline_backend("table", body); });
    EXPECT_EQ(inline_err.rfind("ROUTING_BAD_KIND: not valid JSON in the inline backend: [json.exception.", 0), 0u)
        << inline_err;
    EXPECT_EQ(inline_err.find(secret), std::string::npos) << inline_err;
  }
}

TEST_F(RoutingTest, InlineBackends) {
  const BackendSpec spec = parse_inline_backend("table", R"({"kind":"local","engine":"slanext"})");
  // An inline spec is always named "inline", whatever the modality.
  EXPECT_EQ(spec.name, "inline");
  // describe gives kind and engine joined by a slash.
  EXPECT_EQ(routing_test::describe(spec), "local/slanext");
  // The alias is replaced here too.
  EXPECT_EQ(parse_inline_backend("formula", R"({"kind":"local","engine":"ppformulanet_plus_s"})").engine,
            "ppformulanet_s");
  // Only table and formula engines are checked, and only for local backends.
  EXPECT_EQ(parse_inline_backend("chart", R"({"kind":"local","engine":"anything"})").engine, "anything");

  // A local engine known only for the other modality is refused with the modality named.
  EXPECT_EQ(error_of([] { parse_inline_backend("formula", R"({"kind":"local","engine":"slanext"})"); }),
            "ROUTING_MODALITY_MISMATCH: inline backend engine 'slanext' is not a formula backend");
  EXPECT_EQ(error_of([] { parse_inline_backend("table", R"({"kind":"local","engine":"ppformulanet_s"})"); }),
            "ROUTING_MODALITY_MISMATCH: inline backend engine 'ppformulanet_s' is not a table backend");
  // An unknown kind names the backend 'inline' in its error.
  EXPECT_EQ(error_of([] { parse_inline_backend("table", R"({"kind":"remote"})"); }),
            "ROUTING_BAD_KIND: backend 'inline' has unknown kind 'remote' (expected local|openai)");
  // A JSON string is valid JSON but not an object, so it fails as a field error and not as a parse
  // error.
  EXPECT_EQ(error_of([] { parse_inline_backend("table", "\"slanext\""); })
                .rfind("ROUTING_BAD_KIND: invalid backend field in 'inline': ", 0),
            0u);
  // An empty body is not valid JSON.
  EXPECT_EQ(error_of([] { parse_inline_backend("table", ""); }).rfind("ROUTING_BAD_KIND: not valid JSON in the inline backend: ", 0),
            0u);
}

// Server-only keys in a request's spec: refused before anything is read, with a message that
// names the key but neither its value nor whether a named variable exists. Before, "env:NAME"
// read any server variable, and "/etc/passwd" was parsed as a model.
TEST_F(RoutingTest, InlineBackendsMayNotNameSecretsEndpointsOrFiles) {
  // With this variable set, the first case names a variable that exists; its message matches the
  // case with an absent variable, so the error does not reveal whether a variable exists.
  setenv("NORVA_TEST_ROUTING_KEY", "sk-inline-secret-31", 1);
  const std::string tail = "; endpoints, API keys and model files come only from the server's routing configuration";
  struct Case {
    const char* json;
    const char* key;
  };
  // Setting the key at all is refused, even with an empty value (api_key "", model_path "").
  const Case cases[] = {
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"env:NORVA_TEST_ROUTING_KEY"})", "api_key"},
      {R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"env:NORVA_TEST_ROUTING_ABSENT"})", "api_key"},
      {R"({"kind":"openai","model":"m","prompt":"p","api_key":""})", "api_key"},
      {R"({"kind":"openai","base_url":"http://attacker.invalid","model":"m","prompt":"p"})", "base_url"},
      {R"({"kind":"local","engine":"ppformulanet_s","model_path":"/etc/passwd"})", "model_path"},
      {R"({"kind":"local","engine":"slanext","model_path":""})", "model_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Every case uses the formula modality. The slanext case still gets the forbidden-key error
    // and not a modality mismatch, so the key check comes first.
    const std::string err = error_of([&] { parse_inline_backend("formula", c.json); });
    EXPECT_EQ(err, std::string("ROUTING_INLINE_FORBIDDEN: inline backend may not set '") + c.key + "'" + tail);
  }
  // The same spec in the server's routing file stays valid.
  const BackendSpec served = parse_backend_spec(
      "b", Json::parse(R"({"kind":"openai","base_url":"u","model":"m","prompt":"p","api_key":"env:NORVA_TEST_ROUTING_KEY"})"));
  EXPECT_EQ(served.api_key, "sk-inline-secret-31");
  // Unset so that later tests do not see the value.
  unsetenv("NORVA_TEST_ROUTING_KEY");
}

TEST(RoutingNames, KindsParsersAndEngines) {
  EXPECT_STREQ(kind_name(Kind::kLocal), "local");
  EXPECT_STREQ(kind_name(Kind::kOpenai), "openai");
  // An enum value outside the known ones gets the name "?".
  EXPECT_STREQ(kind_name(static_cast<Kind>(2)), "?");
  const char* parsers[] = {"otsl", "latex", "text", "raw"};
  // Parser values 0 to 3 map, in order, to otsl, latex, text and raw, and each name parses back to
  // its value.
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(parser_name(static_cast<Parser>(i)), parsers[i]);
    Parser p = Parser::kRaw;
    EXPECT_TRUE(parse_parser(parsers[i], p));
    EXPECT_EQ(p, static_cast<Parser>(i));
  }
  EXPECT_STREQ(parser_name(static_cast<Parser>(-1)), "?");
  Parser p = Parser::kLatex;
  // An empty parser name parses as raw.
  EXPECT_TRUE(parse_parser("", p));
  EXPECT_EQ(p, Parser::kRaw);
  // Parsing is case-sensitive and trims nothing; a failed parse leaves the output unchanged.
  for (const char* bad : {"Raw", "OTSL", " text", "markdown"}) {
    p = Parser::kLatex;
    EXPECT_FALSE(parse_parser(bad, p)) << bad;
    EXPECT_EQ(p, Parser::kLatex) << bad;
  }

  struct Case {
    const char* modality;
    const char* engine;
    bool known;
  };
  // Which engines each modality accepts. Engine names are case-sensitive. "auto" is a formula
  // engine but not a chart engine. An empty modality accepts vlm. An empty engine is never known.
  const Case engines[] = {
      {"formula", "vlm", true},          {"formula", "auto", true},
      {"formula", "formulanet", true},   {"formula", "ppformulanet_s", true},
      {"formula", "ppformulanet_plus_m", true},
      {"formula", "ppformulanet_plus_s", false},  // only an alias, replaced before the check
      {"formula", "slanext", false},     {"formula", "", false},
      {"table", "slanext", true},        {"table", "vlm", true},
      {"table", "SLANeXt", false},       {"table", "ppformulanet_s", false},
      {"chart", "slanext", true},        {"", "vlm", true},
      {"chart", "auto", false},
  };
  for (const Case& c : engines)
    EXPECT_EQ(is_known_engine(c.modality, c.engine), c.known) << c.modality << " " << c.engine;
}

}  // namespace
}  // namespace norva_ocr::backend_routing
