/*
 * Checks the two escaping functions and the console page as plain text, without a server, a store
 * or a file. The escapers run over tables of input and expected output. The page tests render
 * get_admin_html with a configuration from config_for and a token, then search the returned string
 * for fragments that must or must not occur in it.
 */
#include "admin/admin_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::admin {
namespace {

settings::Config config_for(const std::string& instance_id, std::int64_t port = 8088) {
  settings::Config c;
  c.instance_id = instance_id;
  c.admin_port = port;
  return c;
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(HtmlEscape, Table) {
  // The last row shows that escaping is not idempotent: text that is already escaped gets escaped
  // again, so a value must pass through exactly once.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"a & b", "a &amp; b"},
      {R"("quoted" 'single')", "&quot;quoted&quot; &#x27;single&#x27;"},
      {"склад №1", "склад №1"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_escape(in), out) << in;
}

TEST(JsStringEscape, Table) {
  // 😀 is U+1F600 and does not fit into four hex digits, so it becomes a surrogate pair: 0x1F600 -
  // 0x10000 = 0xF600, whose upper ten bits give d83d and lower ten bits de00. The byte 0xff cannot
  // occur in UTF-8 and turns into U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AbC-_.09", "AbC-_.09"},
      {"'", "\\u0027"},
      {"\"\\", "\\u0022\\u005c"},
      {"</script>", "\\u003c\\u002fscript\\u003e"},
      {"\n", "\\u000a"},
      {"ё", "\\u0451"},
      {"😀", "\\ud83d\\ude00"},
      {std::string("\xff", 1), "\\ufffd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(js_string_escape(in), out) << in;
}

TEST(AdminPage, DefaultInstanceShowsItsDisplayNameInTitleAndBadge) {
  const std::string page = get_admin_html(config_for("default", 8090), "tok");
  EXPECT_NE(page.find("<title>TAVIX - Управление пользователями (По умолчанию)</title>"), std::string::npos);
  EXPECT_NE(page.find("📦 По умолчанию</span>"), std::string::npos);
  EXPECT_NE(page.find("Экземпляр: <code>default</code> | Режим: multi-user | Порт: 8090"), std::string::npos);
  EXPECT_NE(page.find("const ADMIN_TOKEN = 'tok';"), std::string::npos);
  // Every placeholder was filled. This holds only because neither the instance id nor the token
  // used here contains braces.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
}

TEST(AdminPage, OtherInstanceShowsItsIdEverywhere) {
  const std::string page = get_admin_html(config_for("склад-2"), "tok");
  EXPECT_NE(page.find("(склад-2)</title>"), std::string::npos);
  EXPECT_NE(page.find("📦 склад-2</span>"), std::string::npos);
  EXPECT_NE(page.find("<code>склад-2</code>"), std::string::npos);
  EXPECT_EQ(page.find("По умолчанию"), std::string::npos);
}

TEST(AdminPage, InsertedValuesCannotBreakOutOfTheirPlace) {
  const std::string hostile = "</title><script>alert(1)</script>{{ADMIN_TOKEN}}'";
  const std::string page = get_admin_html(config_for(hostile), "x';alert(2);//</script>");
  EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(page.find("alert(2)"), std::string::npos);
  EXPECT_EQ(count(page, "<script>"), 1u) << "only the page's own script";
  EXPECT_EQ(count(page, "</script>"), 1u);
  EXPECT_EQ(count(page, "</title>"), 1u);
  // A placeholder inside a value is not filled again.
  EXPECT_NE(page.find("{{ADMIN_TOKEN}}&#x27;"), std::string::npos);
  EXPECT_NE(page.find("const ADMIN_TOKEN = 'x\\u0027\\u003balert\\u0028"), std::string::npos);
}

TEST(AdminPage, LoadsNothingFromElsewhere) {
  const std::string page = get_admin_html(config_for("default"), "tok");
  // The whole page is searched, script and styles included, so a mere mention of an address in a
  // comment would fail too.
  for (const char* remote : {"http://", "https://", "src=", "<link", "@import", "url("}) {
    EXPECT_EQ(page.find(remote), std::string::npos) << remote;
  }
  // User data goes into the DOM as text only.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.find("onclick="), std::string::npos);
}

}  // namespace
}  // namespace tavix::admin
