// Website origin rules: the accepted forms, each refusal message, and the URL parser under them.
#include "pairing/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kRequired[] = "website URL is required";
const char kNotValid[] = "that website URL is not valid";
const char kHTTPSOnly[] =
    "the bridge only connects over HTTPS (localhost HTTP is allowed for testing)";

struct OriginCase {
  const char* Input;
  const char* Want;   // the origin, when Error is null
  const char* Error;  // the message, or null
};

void expectOrigin(std::string_view input, const OriginCase& c) {
  Result<std::string> got = normalizeOrigin(input);
  if (c.Error == nullptr) {
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value(), c.Want);
  } else {
    ASSERT_FALSE(got.ok()) << got.value();
    EXPECT_EQ(errorText(got.error()), c.Error);
  }
}

}  // namespace

TEST(NormalizeOrigin, ExampleTableWithAndWithoutWhiteSpaceAround) {
  const OriginCase cases[] = {
      {"", nullptr, kRequired},
      {"site.example", "https://site.example", nullptr},
      {"site.example:8443", "https://site.example:8443", nullptr},
      {"https://site.example/app/?x=1#top", "https://site.example", nullptr},
      {"HTTPS://Site.Example:8443/", "https://Site.Example:8443", nullptr},
      {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443", nullptr},
      {"localhost:3000", "https://localhost:3000", nullptr},
      {"http://localhost:3000/dashboard", "http://localhost:3000", nullptr},
      {"HTTP://127.0.0.1", "http://127.0.0.1", nullptr},
      {"http://LOCALHOST:3000", nullptr, kHTTPSOnly},
      {"http://[::1]:3000", nullptr, kHTTPSOnly},
      {"http://192.168.1.10", nullptr, kHTTPSOnly},
      {"ftp://site.example", nullptr, kHTTPSOnly},
      {"https:///path", nullptr, kNotValid},
      {"https://site example", nullptr, kNotValid},
      {"https://site.example:80a", nullptr, kNotValid},
      {"site.example/login?next=https://other.example", nullptr, kNotValid},
  };
  // Unicode white space counts too: no-break space, ideographic space, line separator.
  const char* const around[][2] = {
      {"", ""}, {"  ", "\t"}, {"\n", " \r\n"}, {"\u00A0", "\u3000"}, {"\u2028 ", "\u2029"}};
  for (const OriginCase& c : cases) {
    for (const auto& pad : around) {
      const std::string input = std::string(pad[0]) + c.Input + pad[1];
      SCOPED_TRACE("input \"" + input + "\"");
      expectOrigin(input, c);
    }
  }
}

TEST(NormalizeOrigin, OtherEdges) {
  const OriginCase cases[] = {
      {"   \t\u00A0\n", nullptr, kRequired},
      {"http://localhost", "http://localhost", nullptr},
      {"http://127.0.0.1", "http://127.0.0.1", nullptr},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080", nullptr},
      {"http://localhost.site.example", nullptr, kHTTPSOnly},
      {"http://127.0.0.2", nullptr, kHTTPSOnly},
      {"http://Localhost", nullptr, kHTTPSOnly},
      {"https://[::1]:3000", "https://[::1]:3000", nullptr},
      {"https://site.example:443", "https://site.example:443", nullptr},
      {"https://user:secret@site.example:8443/x", "https://site.example:8443", nullptr},
      {"https://a@b@site.example", "https://site.example", nullptr},
      {"https://site.example?next=/", "https://site.example", nullptr},
      {"https://site.example#top", "https://site.example", nullptr},
      {"https://site.example/a b", "https://site.example", nullptr},
      {"https://bücher.example", "https://bücher.example", nullptr},
      {"HtTpS://site.example", "https://site.example", nullptr},
      {"https:/site.example", nullptr, kNotValid},
      {"https://", nullptr, kNotValid},
      {"https://@", nullptr, kNotValid},
      {"https://:443", nullptr, kNotValid},
      {"https://site.example:", nullptr, kNotValid},
      {"https://site.example:-1", nullptr, kNotValid},
      {"https://site.example:80:90", nullptr, kNotValid},
      {"https://2001:db8::1", nullptr, kNotValid},
      {"https://[2001:db8::1", nullptr, kNotValid},
      {"https://[not-an-address]", nullptr, kNotValid},
      {"https://[::1]x", nullptr, kNotValid},
      {"https://site%2eexample", nullptr, kNotValid},
      {"https://site.example\\evil", nullptr, kNotValid},
      {"https://site\u00A0example", nullptr, kNotValid},
      {"https://site.example/\x01", nullptr, kNotValid},
      {"https://site.example/\x7fx", nullptr, kNotValid},
      {"https://site.example/\u0085x", nullptr, kNotValid},
      {"site.example\tx", nullptr, kNotValid},
      {"://site.example", nullptr, kNotValid},
      {":site.example", nullptr, kNotValid},
      {"mailto:ann@site.example?x=://", nullptr, kNotValid},
      {"//site.example?x=://", nullptr, kHTTPSOnly},
      {"1http://site.example", nullptr, kNotValid},
      {"site.example?x=https://other.example", nullptr, kNotValid},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.Input + "\"");
    expectOrigin(c.Input, c);
  }
}

TEST(NormalizeOrigin, SecondPassKeepsTheOrigin) {
  const char* const inputs[] = {"site.example",
                                " HTTPS://Site.Example:8443/app ",
                                "https://[2001:db8::1]:8443/",
                                "http://localhost:3000/dashboard",
                                "HTTP://127.0.0.1",
                                "https://user@site.example"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    Result<std::string> first = normalizeOrigin(input);
    ASSERT_TRUE(first.ok()) << errorText(first.error());
    Result<std::string> second = normalizeOrigin(first.value());
    ASSERT_TRUE(second.ok()) << errorText(second.error());
    EXPECT_EQ(second.value(), first.value());
  }
}

TEST(ParseURL, SplitsSchemeHostAndHostName) {
  struct Case {
    const char* Text;
    const char* Scheme;
    const char* Host;
    const char* HostName;
  };
  const Case cases[] = {
      {"HTTPS://Site.Example:8443/a?b#c", "https", "Site.Example:8443", "Site.Example"},
      {"http://[::1]:3000", "http", "[::1]:3000", "::1"},
      {"https://[2001:db8::1]", "https", "[2001:db8::1]", "2001:db8::1"},
      {"git+ssh://u@host", "git+ssh", "host", "host"},
      {"https:///path", "https", "", ""},
      {"mailto:ann@site.example", "mailto", "", ""},
      {"site.example/login?next=https://other.example", "", "", ""},
      {"//site.example:1", "", "site.example:1", "site.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    Result<ParsedURL> got = parseURL(c.Text);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Scheme, c.Scheme);
    EXPECT_EQ(got.value().Host, c.Host);
    EXPECT_EQ(got.value().HostName, c.HostName);
  }
}
