#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/redact.hpp"

namespace orvane::log {
namespace {

using namespace std::string_literals;

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.input), c.expected) << c.name;
    EXPECT_EQ(redact(c.expected), c.expected) << c.name << " (output redacted again)";
  }
}

TEST(Redact, UrlUserInfo) {
  expect_cases({
      {"user and password", "GET https://alice:s3cret@example.com/file.iso failed",
       "GET https://***@example.com/file.iso failed"},
      {"empty password", "https://alice:@example.com/", "https://***@example.com/"},
      {"scheme with + . - and case kept", "X+TLS.v-2://Alice:pw@Host/repo", "X+TLS.v-2://***@Host/repo"},
      {"scheme after a colon", "pool:store://root:pw@db:3306/x", "pool:store://***@db:3306/x"},
      {"user name only", "ftp://alice@example.com/pub", "ftp://alice@example.com/pub"},
      {"two URLs on a line", "from http://a:b@one/ to ftp://c:d@two/", "from http://***@one/ to ftp://***@two/"},
      {"at end of text", "proxy http://u:p@", "proxy http://***@"},
      // Passwords holding "@" or "/": the last "@" before the host ends the user information.
      {"password with @", "https://alice:p@ss@example.com/x", "https://***@example.com/x"},
      {"password with /", "https://alice:pa/ss@example.com/x", "https://***@example.com/x"},
      {"password with / and @, port", "https://alice:a/b@c@example.com:8443/x?y=z@w",
       "https://***@example.com:8443/x?y=z@w"},
      {"password starting with @/", "https://alice:p@/w@example.com/", "https://***@example.com/"},
      {"@ in the path stays", "https://alice:pw@example.com/u/@bob", "https://***@example.com/u/@bob"},
      {"@ in the query stays", "https://alice:pw@example.com?mail=a@b", "https://***@example.com?mail=a@b"},
      {"empty host before a path", "https://alice:pw@/path", "https://***@/path"},
      // The blank inside the JSON value hides the login until that value is masked.
      {"login behind a masked value", R"(x://u:"password":"a b"@h)", "x://***@h"},
  });
}

TEST(Redact, QueryParameters) {
  expect_cases({
      {"token among others", "https://h/get?id=7&token=abc123&lang=en#top", "https://h/get?id=7&token=***&lang=en#top"},
      {"upper-case name", "https://h/get?SIG=AbC&x=1#frag", "https://h/get?SIG=***&x=1#frag"},
      {"value ends at #", "?token=abc#frag", "?token=***#frag"},
      {"value ends at white space", "GET /x;sid=abc HTTP/1.1", "GET /x;sid=*** HTTP/1.1"},
      {"api_key", "https://h/?api_key=k1", "https://h/?api_key=***"},
      {"name merely ending in key", "https://h/?monkey=banana", "https://h/?monkey=banana"},
      {"name merely starting with token", "https://h/?tokens=5", "https://h/?tokens=5"},
      {"no separator before the name", "retry after status code=503", "retry after status code=503"},
      {"empty value", "https://h/?token=&x=1", "https://h/?token=&x=1"},
      {"client_secret in a form body", "grant_type=refresh_token&client_id=app&client_secret=s3cr3t",
       "grant_type=refresh_token&client_id=app&client_secret=***"},
      {"client_secret first in the body", "client_secret=abc123&grant_type=x", "client_secret=***&grant_type=x"},
      {"client_secret with a colon", "invalid CLIENT_SECRET: abc123", "invalid CLIENT_SECRET: ***"},
      {"client_secret inside a longer name", "my_client_secret=abc", "my_client_secret=abc"},
  });
}

// Every listed name, in both cases; a typo in the list or its pre-check shows here.
TEST(Redact, EveryParameterName) {
  const auto upper = [](std::string s) {
    for (auto& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return s;
  };
  for (std::string_view listed : {"token", "access_token", "refresh_token", "id_token", "sig", "signature", "key",
                                  "api_key", "apikey", "auth", "password", "passwd", "pass", "session",
                                  "sessionid", "sid", "secret", "code"}) {
    for (const std::string& name : {std::string(listed), upper(std::string(listed))}) {
      EXPECT_EQ(redact("https://h/p?a=1&" + name + "=v4lue&b=2"), "https://h/p?a=1&" + name + "=***&b=2") << name;
      EXPECT_EQ(redact("https://h/p?" + name + "x=v4lue"), "https://h/p?" + name + "x=v4lue") << name;
    }
  }
}

TEST(Redact, HeaderLines) {
  expect_cases({
      {"cookie, spacing kept, next line untouched", "Cookie:  a=1; b=2\r\nHost: example.com",
       "Cookie:  ***\r\nHost: example.com"},
      {"set-cookie", "Set-Cookie: id=1; Path=/; HttpOnly\n", "Set-Cookie: ***\n"},
      {"authorization eats the scheme word", "Authorization: Bearer abcdefghijkl", "Authorization: ***"},
      {"proxy-authorization with =", "proxy-authorization = Basic Zm9vOmJhcg==", "proxy-authorization = ***"},
      {"upper case", "COOKIE:x", "COOKIE:***"},
      {"x-api-key", "X-Api-Key: 0123456789abcdef\r\nAccept: */*", "X-Api-Key: ***\r\nAccept: */*"},
      {"api-key without space", "api-key:abc", "api-key:***"},
      {"apikey", "X-APIKEY : abc def", "X-APIKEY : ***"},
      {"auth token header", "X-Auth-Token: t0k", "X-Auth-Token: ***"},
      {"access token header", "x-access-token: t0k", "x-access-token: ***"},
      {"api-key= in a query is not a header", "https://h/?api-key=abc&page=2 ok", "https://h/?api-key=abc&page=2 ok"},
  });
}

TEST(Redact, BearerAndBasic) {
  expect_cases({
      {"bearer in a message", "error: Bearer abcd1234 rejected", "error: Bearer *** rejected"},
      {"seven characters stay", "error: Bearer abc1234 rejected", "error: Bearer abc1234 rejected"},
      {"white space becomes one blank", "basic\t\tdXNlcjpwYXNz", "basic ***"},
      {"mixed case word kept as written", "BeArEr eyJhbGciOi.J9-_~+/=", "BeArEr ***"},
      {"word inside a longer word", "nonbearer abcdefghij", "nonbearer abcdefghij"},
  });
}

TEST(Redact, JsonMembers) {
  expect_cases({
      {"password with quotes and @", R"({"user":"alice","password":"p@ss \"q\" word"})",
       R"({"user":"alice","password":"***"})"},
      {"spacing and case", R"({"Password" : "x"})", R"({"Password" : "***"})"},
      {"client_secret", R"({"client_secret":"abc","id":1})", R"({"client_secret":"***","id":1})"},
      {"token", R"({"access_token":"eyJ","ok":true})", R"({"access_token":"***","ok":true})"},
      {"api key", R"({"api_key":"k1"})", R"({"api_key":"***"})"},
      // A page's cookies as the media methods carry them.
      {"cookies", R"({"cookies":"sid=1; theme=dark","url":"https://v.test/"})",
       R"({"cookies":"***","url":"https://v.test/"})"},
      {"cookie member", R"({"cookie": "sid=1"})", R"({"cookie": "***"})"},
      {"name only starting with cookie", R"({"cookie_policy":"strict"})", R"({"cookie_policy":"strict"})"},
      {"cut off before the closing quote", R"(body {"password":"abc)", R"(body {"password":"***")"},
      {"escaped quote at the end", R"({"password":"a\"","n":2})", R"({"password":"***","n":2})"},
      {"name only containing password", R"({"password_hint":"blue"})", R"({"password_hint":"blue"})"},
      {"password as a value", R"({"field":"password"})", R"({"field":"password"})"},
      {"numeric value", R"({"token":12345})", R"({"token":***})"},
  });
}

// Texts built to slip a value past the member rule: whatever the quoting, no value after a secret
// name stays.
TEST(Redact, SecretMembersWhateverTheQuoting) {
  expect_cases({
      {"open string swallows the next name (line break)", "\"password\":\"1\n\"password\":\"SECRET\"",
       "\"password\":\"***\"password\":\"***\""},
      {"open string swallows the next name (escape)", R"("password":"1\n"password":"SECRET")",
       R"("password":"***"password":"***")"},
      {"escaped quote before the next name", R"({"password":"1\"password":"SECRET"})",
       R"({"password":"***password":"***"})"},
      {"open string before another member", R"({"token":"abc, "api_key":"K1"})", R"({"token":"***"api_key":"***"})"},
      {"cut off with a trailing backslash", "{\"password\":\"abc\\", "{\"password\":\"***\""},
      {"cut off right after the quote", R"(x "token":")", R"(x "token":"***")"},
      {"empty string", R"({"token":""})", R"({"token":"***"})"},
      {"repeated names", R"({"token":"A","token":"B","token":"C"})", R"({"token":"***","token":"***","token":"***"})"},
      {"name and value on two lines", "{\"password\":\n  \"SECRET\"}", "{\"password\":\n  \"***\"}"},
      {"line break before the colon", "{\"password\"\n: \"SECRET\"}", "{\"password\"\n: \"***\"}"},
      {"object value", R"({"password":{"value":"SECRET","n":[1]},"id":2})", R"({"password":{***},"id":2})"},
      {"array value", R"({"token":["a","SECRET"],"id":2})", R"({"token":[***],"id":2})"},
      {"open object value", R"({"token":{"a":"SECRET)", R"({"token":{***})"},
      {"bracket inside a string of the object", R"({"token":{"a":"}SECRET"},"id":2})", R"({"token":{***},"id":2})"},
      {"secret inside an object", R"({"auth":{"client_secret":"SECRET","user":"u"}})",
       R"({"auth":{"client_secret":"***","user":"u"}})"},
      {"single quotes", R"({'password': 'SECRET', 'user': 'u'})", R"({'password': '***', 'user': 'u'})"},
      {"single quotes with an escaped one", R"({'password': 'it\'s SECRET'})", R"({'password': '***'})"},
      {"bare name, quoted value", R"({password: "SECRET"})", R"({password: "***"})"},
      {"bare name and value", R"({password: SECRET, user: u})", R"({password: ***, user: u})"},
      {"bare value after a quoted name", R"({"token": SECRET})", R"({"token": ***})"},
      {"bare value to the end of the line", "password: my SECRET phrase\nnext line",
       "password: ***\nnext line"},
      {"name=value field", "login user=alice password=SECRET retry=1", "login user=alice password=*** retry=1"},
      {"name = quoted value", R"(token = "SECRET VALUE" next)", R"(token = "***" next)"},
      {"upper case name", R"({"PASSWORD":"SECRET"})", R"({"PASSWORD":"***"})"},
      {"JSON inside a JSON string", R"({"body":"{\"password\":\"SECRET\",\"u\":1}"})",
       R"({"body":"{\"password\":\"***\",\"u\":1}"})"},
      {"escaped quote inside the inner string", R"({"body":"{\"password\":\"a\\\"SECRET\"}"})",
       R"({"body":"{\"password\":\"***\"}"})"},
      {"inner string cut off", R"("{\"token\":\"SECRET)", R"("{\"token\":\"***\")"},
      {"name after an escaped line break", R"({"msg":"failed\npassword: SECRET"})", R"({"msg":"failed\npassword: ***"})"},
      {"value holding the next name", R"(password=token=SECRET)", R"(password=token=***)"},
      {"no value at all", R"({"password":})", R"({"password":})"},
      {"name only ending in a secret name", R"({"bypass":"x","my_token":"y"})", R"({"bypass":"x","my_token":"y"})"},
  });
}

TEST(Redact, TextWithNothingToMaskIsUnchanged) {
  const std::vector<std::string> texts = {
      "",
      "download 0190a3c2 finished: 1.2 GiB in 35 s",
      "GET https://example.com/file.iso?part=2&lang=en 206",
      "https://example.com:8443/users/@bob",
      "http://[::1]:8080/a/@b",
      "file://C:/Users/me/@x",
      "https://example.com/@scope/pkg",
      "password reset sent to alice@example.com",
      "mailto:alice@example.com",
      "basic-auth disabled; the key is missing",
      "Bearer",
      "level=info id=42 speed=1048576",
      "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.zip saved",
      "tab\there\r\nnew line",
      "nul\0byte"s,
  };
  for (const auto& text : texts) EXPECT_EQ(redact(text), text) << text;
}

TEST(Redact, InvalidUtf8DoesNotStopMasking) {
  expect_cases({
      {"invalid bytes in a cookie", "Cookie: a\xFF" "b\xC3(c\nnext", "Cookie: ***\nnext"},
      {"invalid bytes around a URL", "\xFF\xFE https://u:p\x80@h\xC0/ x", "\xFF\xFE https://***@h\xC0/ x"},
      {"invalid bytes in a query value", "?token=\xFF\xFF&x=1", "?token=***&x=1"},
      {"nul byte in a header value", "Authorization: a\0b\nnext"s, "Authorization: ***\nnext"},
  });
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  EXPECT_EQ(redact(every_byte), every_byte);
}

// Random texts from fragments that trigger and border the rules: no crash, and a second pass never
// finds anything the first one left.
TEST(Redact, RandomTextsAreStable) {
  const std::vector<std::string> fragments = {
      "https://", "a://", "u", ":", "@", "/", "?", "&", ";", "#", "=", " ", "\t", "\r\n", "\"", "\\", "]",
      "1", "sig=", "?token=", "client_secret=", "client_secret: ", "Cookie:", "Authorization=", "X-Api-Key:",
      "api_key", "Bearer ", "basic\t", "abcdefgh", "\"password\":\"", "\"token\" : \"", "***", "\xFF", "\0"s};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(2, 14);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += fragments[pick(random)];
    const std::string once = redact(text);
    ASSERT_EQ(redact(once), once) << "input: " << text;
  }
}

// Random texts of quotes, escapes, brackets and line breaks around values planted right after a
// secret name: whatever the bytes around them, no planted value survives.
TEST(Redact, RandomTextsNeverKeepAPlantedSecret) {
  const std::vector<std::string> fragments = {
      "\"", "'", "\\", "\\\"", "\n", "\\n", "{", "}", "[", "]", ":", "=", ",", " ", "&", "#", ";", "abc",
      "\"password\"", "token", "***",
      // planted: name, separator, opener and the secret as one piece
      "{\"password\":\"S3CR3T", " password=S3CR3T", ",'token': 'S3CR3T", "\\\"token\\\":\\\"S3CR3T",
      "{api_key: S3CR3T", "\"secret\" :\n [S3CR3T", "\"client_secret\":{S3CR3T", " access_token = \"S3CR3T"};
  std::mt19937 random(20251216);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(2, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += fragments[pick(random)];
    ASSERT_EQ(redact(text).find("S3CR3T"), std::string::npos) << "input: " << text;
  }
}

}  // namespace
}  // namespace orvane::log
