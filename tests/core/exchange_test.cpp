// The readers of download lists as other programs write them, format detection, the Wine registry
// list, the folder check of imported entries and the export texts.

#include <gtest/gtest.h>

#include "core/exchange/export.hpp"
#include "core/exchange/import.hpp"
#include "core/exchange/readers.hpp"
#include "core/exchange/registry.hpp"

namespace orvane::core {

// Test output for a candidate. It stands outside the unnamed namespace because gtest finds PrintTo
// through the namespace of the argument, and a function in the unnamed one would not be found. A
// missing optional prints as "-". Headers appear only as a count, so two candidates that differ in
// a header value can print alike.
void PrintTo(const ImportCandidate& c, std::ostream* os) {
  *os << "{url=" << c.url << " filename=" << c.filename.value_or("-") << " dir=" << c.dir.value_or("-")
      << " referer=" << c.referer.value_or("-") << " cookie=" << c.cookie.value_or("-") << " headers=" << c.headers.size()
      << (c.completed ? " completed" : "") << "}";
}

namespace {

using proto::ImportFormat;

// A candidate with just an address and all else at its defaults. Comparing with it also checks
// that a reader set nothing extra.
ImportCandidate url_only(std::string url) {
  ImportCandidate c;
  c.url = std::move(url);
  return c;
}

// The extension is compared without case and settles json, ef2 and csv even when the content looks
// different. A txt extension settles nothing: a line holding just "<" gives Ef2, and an indented
// line with "=" gives Aria2, even if that line is an address with a query. The same "=" without an
// indent stays Txt. A file called ".json" has no extension, so its content decides, and an empty
// file falls back to Txt.
TEST(ImportDetect, ExtensionFirstThenContent) {
  const std::tuple<std::string_view, std::string_view, ImportFormat> cases[] = {
      {"/l/list.json", "http://a/1\n", ImportFormat::Json},
      {"/l/LIST.EF2", "", ImportFormat::Ef2},
      {"/l/x.Csv", "http://a\n", ImportFormat::Csv},
      {"/l/list.TXT", "\n  <  \r\nhttp://a/\n>\n", ImportFormat::Ef2},
      {"/l/list", "  [\"http://a/\"]", ImportFormat::Json},
      {"/l/.json", "{}", ImportFormat::Json},
      {"/l/.json", "http://a/", ImportFormat::Txt},
      {"/l/in.txt", "http://a/x\n  out=x.bin\n", ImportFormat::Aria2},
      {"/l/in.txt", "http://a/x\n\thttp://b/?q=1\n", ImportFormat::Aria2},
      {"/l/in.txt", "http://a/?q=1\nhttp://b/\n", ImportFormat::Txt},
      {"/l/empty", "", ImportFormat::Txt},
  };
  for (const auto& [path, text, format] : cases) EXPECT_EQ(detect_import_format(path, text), format) << path << ": " << text;
}

// Covers the split of a single line, without trimming. A quote may open in the middle of a field:
// in `ab"c,d"e,f` the comma between the quotes belongs to the field, giving `abc,de` and `f`. A
// quote left open runs to the end of the line, and an empty line is one empty field, not zero
// fields.
TEST(ImportReaders, CsvLinesSplitLikeSpreadsheets) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"", {""}},
      {"a,", {"a", ""}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"\"say \"\"hi\"\"\",2", {"say \"hi\"", "2"}},
      {"ab\"c,d\"e,f", {"abc,de", "f"}},
      {"\"open,to the end", {"open,to the end"}},
      {" sp , ", {" sp ", " "}},
  };
  for (const auto& [line, fields] : cases) EXPECT_EQ(parse_csv(line), fields) << line;
}

TEST(ImportReaders, EachFormatAsItsProgramWritesIt) {
  // Only the first address of a line is kept, so the mirror after the tab is dropped. Of two `out`
  // lines the later wins, and a cookie header, in whatever case, moves to the cookie field instead
  // of the header map.
  ImportCandidate aria;
  aria.url = "https://h.example/big.iso";
  aria.filename = "renamed.iso";
  aria.dir = "/home/u/Downloads/iso";
  aria.referer = "https://h.example/";
  aria.cookie = "sid=1";
  aria.headers = {{"X-Token", "abc"}};
  ImportCandidate ef2;
  ef2.url = "http://e.example/a.zip";
  ef2.referer = "http://e.example/page";
  // `cookie:` without a value gives an empty string that is present, which is not the same as no
  // cookie. The JSON reader differs for `dir`, where "" counts as missing.
  ef2.cookie = "";
  ef2.filename = "a.zip";
  ef2.headers = {{"User-Agent", "Agent/2"}};
  // Column names are trimmed and compared without case, so " Url " and "DIR" are found. "File
  // Name" is not taken for `filename`, which is why "skip" goes nowhere.
  ImportCandidate csv;
  csv.url = "http://c.example/x,y.bin";
  csv.filename = "x,y.bin";
  csv.dir = "/dl";
  ImportCandidate json_obj;
  json_obj.url = "http://j.example/2";
  json_obj.filename = "two.bin";

  struct Case {
    std::string label;
    ImportFormat format;
    std::string text;
    Candidates expected;
  };
  // Readers do not judge addresses. In the txt case the word "trailing" becomes a candidate of its
  // own. A CSV row without an address, or a JSON entry of the wrong type, still yields a candidate
  // with an empty url, so such an entry is not silently lost. The ef2 reader does drop blocks: an
  // empty one gives nothing, and neither does one whose ">" never comes.
  const Case cases[] = {
      {"txt", ImportFormat::Txt, "  # list\r\nhttp://a/1 \t http://a/2\r\n\r\n   \nftp://b/3 trailing\n",
       {url_only("http://a/1"), url_only("http://a/2"), url_only("ftp://b/3"), url_only("trailing")}},
      {"aria2", ImportFormat::Aria2,
       "  out=ignored-before-any-address\n"
       "https://h.example/big.iso\thttps://mirror.example/big.iso\n"
       "  out=first.iso\n"
       "\tdir=/home/u/Downloads/iso\n"
       "  referer=https://h.example/\n"
       "  header=COOKIE: sid=1\n"
       "  header=X-Token: abc\n"
       "  # a comment\n"
       "  out=renamed.iso\n"
       "  max-connection-per-server=4\n"
       "# another comment\n"
       "http://second.example/\n",
       {aria, url_only("http://second.example/")}},
      {"ef2", ImportFormat::Ef2,
       "<\r\nhttp://e.example/a.zip\r\nreferer: http://e.example/page\r\nUser-Agent: Agent/2\r\ncookie:\r\n"
       "filename: a.zip\r\nNo colon here\r\n>\r\n>\r\n<\r\n>\r\n<\r\nhttp://e.example/unclosed\r\n",
       {ef2}},
      {"csv", ImportFormat::Csv,
       "\n Url ,File Name,filename,DIR\n\"http://c.example/x,y.bin\",skip,\"x,y.bin\", /dl \n\n,short\n",
       {csv, url_only("")}},
      {"json export", ImportFormat::Json,
       R"({"orvane_export": 1, "downloads": [{"url": "http://j.example/2", "filename": "two.bin", "dir": "", "referer": null, "size": 5}]})",
       {json_obj}},
      {"json array", ImportFormat::Json, R"(["http://j.example/1", 7, {"url": 9}])",
       {url_only("http://j.example/1"), url_only(""), url_only("")}},
  };
  for (const auto& c : cases) {
    auto read = read_list(c.format, c.text);
    // The error text is built only when reading failed, since gtest evaluates the streamed part on
    // failure alone.
    ASSERT_TRUE(read) << c.label << ": " << read.error().display();
    EXPECT_EQ(*read, c.expected) << c.label;
  }
}

// A refusal concerns the whole file. An empty CSV is refused because it has no header row to find
// `url` in, and JSON needs an array at the top or under `downloads`, so an object there is refused
// as well.
TEST(ImportReaders, FilesTheReadersRefuse) {
  const std::tuple<ImportFormat, std::string_view, std::string_view> cases[] = {
      {ImportFormat::Csv, "", "unrecognized import file: the CSV has no \"url\" column"},
      {ImportFormat::Csv, "address,name\nhttp://a/,b\n", "unrecognized import file: the CSV has no \"url\" column"},
      {ImportFormat::Json, "http://a/", "unrecognized import file: not valid JSON"},
      {ImportFormat::Json, R"({"items": []})", "unrecognized import file: no list of downloads"},
      {ImportFormat::Json, R"({"downloads": {}})", "unrecognized import file: no list of downloads"},
  };
  for (const auto& [format, text, message] : cases) {
    auto read = read_list(format, text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().display(), message) << text;
    // All refusals share one code, so callers can tell them from other errors without comparing
    // texts.
    EXPECT_EQ(read.error().code(), "import_format");
  }
}

// A user.reg as Wine writes it for the other manager's list.
constexpr std::string_view kUserReg =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
    "\n#arch=win64\n\n"
    "[Software\\\\DownloadManager] 1700000000\n"
    "#time=1da1b2c3d4e5f60\n"
    "\"TempPath\"=\"C:\\\\temp\"\n\n"
    "[Software\\\\DownloadManager\\\\10] 1700000000\n"
    "\"Url0\"=\"http://r.example/ten.bin\"\n"
    "\"Status\"=dword:00000003\n\n"
    "[Software\\\\DownloadManager\\\\2] 1700000000\n"
    "\"Url0\"=\"http://r.example/caf\\x00e9.zip\"\n"
    "\"LocalFileName\"=\"C:\\\\Users\\\\u\\\\Downloads\\\\caf\\x00e9.zip\"\n"
    "\"CstmHdrs\"=hex(7):41,00,63,00,63,00,65,00,70,00,74,00,3a,00,20,00,2a,00,2f,00,2a,00,00,00,43,00,6f,00,\\\n"
    "  6f,00,6b,00,69,00,65,00,3a,00,20,00,73,00,3d,00,31,00,00,00,00,00\n"
    "\"UA\"=str(2):\"Agent/9\"\n"
    "\"Referer\"=\"http://r.example/\"\n"
    "\"Status\"=dword:00000000\n\n"
    "[Software\\\\DownloadManager\\\\3] 1700000000\n"
    "\"FileName\"=\"no-address.bin\"\n\n"
    "[Software\\\\DownloadManager\\\\4] 1700000000\n"
    "\"url0\"=\"http://r.example/four\"\n"
    "\"FileName\"=\"four.bin\"\n"
    "\"LocalPath\"=\"D:\\\\keep\"\n"
    "\"Status\"=hex:03,00,00,00\n\n"
    "[Software\\\\Other\\\\1] 1700000000\n"
    "\"Url0\"=\"http://not.this/\"\n";

// Subkeys are taken in text order, so 10 comes before 2. Key 3 has no address and is left out, and
// so is the key outside the manager's own branch. The value name `url0` matches in lower case too.
TEST(ImportRegistry, TheWineListReadsInNameOrder) {
  const auto hive = RegistryHive::parse(kUserReg);
  auto list = read_idm_list(hive);
  ASSERT_TRUE(list) << list.error().display();
  ImportCandidate ten = url_only("http://r.example/ten.bin");
  // Status 3 marks a finished download only as a dword. Key 4 carries its status as hex bytes and
  // is expected to stay unfinished.
  ten.completed = true;
  ImportCandidate two = url_only("http://r.example/caf\xC3\xA9.zip");
  // `LocalFileName` supplies both parts here: the name after the last backslash and the folder
  // before it. Key 4 has no such value and takes them from `FileName` and `LocalPath`.
  two.filename = "caf\xC3\xA9.zip";
  two.dir = "C:\\Users\\u\\Downloads";
  two.referer = "http://r.example/";
  // Two registry values feed one map: the custom headers, whose hex data runs on over a continued
  // line, and `UA`, which is filed under User-Agent.
  two.headers = {{"Accept", "*/*"}, {"User-Agent", "Agent/9"}};
  ImportCandidate four = url_only("http://r.example/four");
  four.filename = "four.bin";
  four.dir = "D:\\keep";
  EXPECT_EQ(*list, (Candidates{ten, two, four}));
}

// Neither an empty hive nor one with other programs' keys counts as an empty list. Both give an
// error, so a user learns that there was nothing to import from.
TEST(ImportRegistry, NoListMeansNotInstalled) {
  for (std::string_view text : {std::string_view(""), std::string_view("[Software\\\\Other] 1\n")}) {
    auto list = read_idm_list(RegistryHive::parse(text));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().display(), "unrecognized import file: IDM is not installed for this user");
  }
}

// The names to drop are compared without case. Lines with no colon, an empty name or an empty
// value are dropped as well. For a repeated name the later value wins, as with Accept, and blanks
// around a value go.
TEST(ImportRegistry, HeadersDropLoginsAndCookies) {
  const auto headers = parse_idm_headers(
      "Accept: text/html\nCookie: a=1\nAUTHORIZATION: Basic x\nProxy-Authorization: y\nEmpty:\n: novalue\nnocolon\n"
      "Accept: */*\nX-A:  spaced  ");
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Accept", "*/*"}, {"X-A", "spaced"}}));
}

// Comparing path beginnings as text is not enough: "/home/u/DownloadsX" starts with an allowed
// folder but is a different one, and "/home/u/Downloads/../.config/autostart" leads out of it
// again. Relative, Windows-style and empty folders are refused. A trailing slash on an allowed
// folder makes no difference.
TEST(ImportFolders, OnlyFoldersInsideTheDownloadFoldersAreKept) {
  const std::vector<std::string> allowed{"/home/u/Downloads", "/media/films/"};
  const std::pair<std::string_view, bool> cases[] = {
      {"/home/u/Downloads", true},          {"/home/u/Downloads/iso", true},  {"/media/films/new", true},
      {"/home/u/Downloads/../.config/autostart", false}, {"/home/u/.config/autostart", false},
      {"/home/u/DownloadsX", false},        {"Downloads/iso", false},         {"C:\\Users\\u\\Downloads", false},
      {"", false},
  };
  for (const auto& [dir, kept] : cases) EXPECT_EQ(dir_is_allowed(dir, allowed), kept) << dir;
}

// Builds a finished download from the parts that matter to the exports.
proto::Download exported(std::string url, std::string filename, std::optional<std::uint64_t> size,
                         std::optional<std::string> referer, std::int64_t added_at) {
  proto::Download d;
  // Has to come before `filename` is moved into the record below. After the move the id would be
  // built from a string whose content is unspecified.
  d.id = "id-" + filename;
  d.url = std::move(url);
  d.filename = std::move(filename);
  d.dir = "/dl";
  d.size = size;
  d.referer = std::move(referer);
  d.state = proto::DownloadState::Completed;
  d.added_at = added_at;
  return d;
}

// The first entry needs quoting and has every optional set, the second has none of them. A missing
// size is an empty CSV field but a null in JSON. The referer appears only in the JSON form, and
// the id in neither.
TEST(Export, TheThreeFormsOfADownloadList) {
  const std::vector<proto::Download> list{
      exported("http://a.example/q?x=\"1\"", "a,b.bin", 10, "http://a.example/", 1700000000000),
      exported("http://b.example/b", "b.bin", std::nullopt, std::nullopt, -5),
  };
  EXPECT_EQ(urls_as_lines(list), "http://a.example/q?x=\"1\"\nhttp://b.example/b\n");
  EXPECT_EQ(downloads_as_csv(list),
            "url,filename,dir,size,state,added_at\n"
            "\"http://a.example/q?x=\"\"1\"\"\",\"a,b.bin\",/dl,10,completed,1700000000000\n"
            "http://b.example/b,b.bin,/dl,,completed,-5\n");
  EXPECT_EQ(downloads_as_json(list),
            "{\n"
            "  \"downloads\": [\n"
            "    {\n"
            "      \"added_at\": 1700000000000,\n"
            "      \"dir\": \"/dl\",\n"
            "      \"filename\": \"a,b.bin\",\n"
            "      \"referer\": \"http://a.example/\",\n"
            "      \"size\": 10,\n"
            "      \"state\": \"completed\",\n"
            "      \"url\": \"http://a.example/q?x=\\\"1\\\"\"\n"
            "    },\n"
            "    {\n"
            "      \"added_at\": -5,\n"
            "      \"dir\": \"/dl\",\n"
            "      \"filename\": \"b.bin\",\n"
            "      \"referer\": null,\n"
            "      \"size\": null,\n"
            "      \"state\": \"completed\",\n"
            "      \"url\": \"http://b.example/b\"\n"
            "    }\n"
            "  ],\n"
            "  \"orvane_export\": 1\n"
            "}");
  // An empty list still gives a CSV header and a JSON document with an empty array. The importer
  // needs that header, as it refuses a CSV without a `url` column.
  EXPECT_EQ(urls_as_lines({}), "");
  EXPECT_EQ(downloads_as_csv({}), "url,filename,dir,size,state,added_at\n");
  EXPECT_EQ(downloads_as_json({}), "{\n  \"downloads\": [],\n  \"orvane_export\": 1\n}");
}

// A comma, a quote or a line feed makes quotes necessary, and inner quotes are doubled. A carriage
// return alone does not.
TEST(Export, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"say \"x\"", "\"say \"\"x\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\ronly", "cr\ronly"},
  };
  for (const auto& [text, field] : cases) EXPECT_EQ(csv_field(text), field) << text;
}

TEST(Export, TheSettingsDocumentHoldsNoSecrets) {
  std::uint64_t count = 0;
  // Five settings go in and two come out: the token, the proxy address with its login and the
  // proxy user name are left out.
  const auto doc = settings_document(json::Value{{"api.token", "t"},
                                                 {"proxy.url", "http://u:p@h/"},
                                                 {"proxy.username", "u"},
                                                 {"download.dir", "/dl"},
                                                 {"archive.extract", true}},
                                     count);
  // `count` is set by the call and tells how many settings were written, not how many were given.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(doc, "{\n  \"orvane_settings\": 1,\n  \"settings\": {\n    \"archive.extract\": true,\n    \"download.dir\": \"/dl\"\n  }\n}");
}

// Holds the two modules together: the member and column names the export writes must be ones the
// import looks for. The comma in the file name makes the CSV half depend on quoting and unquoting
// agreeing.
TEST(Export, ItsJsonAndCsvReadBackThroughTheImport) {
  const std::vector<proto::Download> list{exported("http://a.example/1", "a,1.bin", 1, std::nullopt, 1)};
  for (const auto& [format, text] : {std::pair{ImportFormat::Json, downloads_as_json(list)},
                                     std::pair{ImportFormat::Csv, downloads_as_csv(list)}}) {
    auto read = read_list(format, text);
    ASSERT_TRUE(read);
    // Checked before the element is used, because indexing an empty list would be undefined
    // behaviour.
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].url, "http://a.example/1");
    EXPECT_EQ((*read)[0].filename, "a,1.bin");
    EXPECT_EQ((*read)[0].dir, "/dl");
  }
}

}  // namespace
}  // namespace orvane::core
