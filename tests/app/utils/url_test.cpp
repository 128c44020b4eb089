#include "app/utils/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ParseURL, SplitsServerURLs) {
  struct Case {
    std::string url, scheme, host, user, pass, path;
  };
  const std::vector<Case> cases = {
      {"FTP://user:secret@host:2121/a/b", "ftp", "host:2121", "user", "secret", "/a/b"},
      {"ftp://host/a/b", "ftp", "host", "", "", "/a/b"},
      {"ftp://host", "ftp", "host", "", "", ""},
      {"ftp://anon@10.0.0.5:21/", "ftp", "10.0.0.5:21", "anon", "", "/"},
      {"ftp://u%40x:p%3Aw%2F@host/dir%20one/f?x=1#frag", "ftp", "host", "u@x", "p:w/", "/dir one/f"},
      {"ftp://a@b:c@host/", "ftp", "host", "a@b", "c", "/"},  // the last "@" ends the user information
      {"ftp://user:@host/", "ftp", "host", "user", "", "/"},
      {"ftp://[::1]:2121/up", "ftp", "[::1]:2121", "", "", "/up"},
      {"Ftp+S://host:/x", "ftp+s", "host:", "", "", "/x"},
  };
  for (const auto& c : cases) {
    auto got = utils::ParseURL(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Message();
    EXPECT_EQ(got->Scheme, c.scheme) << c.url;
    EXPECT_EQ(got->Host, c.host) << c.url;
    EXPECT_EQ(got->User, c.user) << c.url;
    EXPECT_EQ(got->Pass, c.pass) << c.url;
    EXPECT_EQ(got->Path, c.path) << c.url;
  }
}

TEST(ParseURL, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"host/a/b", "scheme is required"},
      {"//host/a", "scheme is required"},
      {"", "scheme is required"},
      {"ftp:///a/b", "host is required"},
      {"ftp://user:pw@/a", "host is required"},
      {"ftp:host/a", "host is required"},  // opaque form: no authority
      {"ftp:/a", "host is required"},
      {"ftp://host:21x/", R"(parse "ftp://host:21x/": invalid port ":21x" after host)"},
      {"ftp://h/a%zz", R"(parse "ftp://h/a%zz": invalid URL escape "%zz")"},
      {"ftp://h/a%2", R"(parse "ftp://h/a%2": invalid URL escape "%2")"},
      {"ftp://ho st/", R"(parse "ftp://ho st/": invalid character " " in host name)"},
      {"ftp://h%41/", R"(parse "ftp://h%41/": invalid URL escape "%41")"},
      {"ftp://[::1/", R"(parse "ftp://[::1/": missing ']' in host)"},
      {"ftp://us er@h/", R"(parse "ftp://us er@h/": net/url: invalid userinfo)"},
      {"ftp://h/\n", R"(parse "ftp://h/\n": net/url: invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a/b:c", "scheme is required"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"ftp://h/#%zz", R"(parse "ftp://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [url, want] : cases) {
    auto got = utils::ParseURL(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().Message(), want) << url;
  }
}
